/* Certificates made at test time with openssl for the test servers: a CA of
 * their own, an unrelated CA that must fail verification, and a server
 * certificate signed by the CA. Keys are EC (prime256v1) and valid for three
 * days. Every openssl run appends its output to `log`.
 */
#ifndef TESTS_SUPPORT_TEST_CERTIFICATES_H
#define TESTS_SUPPORT_TEST_CERTIFICATES_H

#include <string>

namespace test_support {

/* The program that makes them; a server that needs certificates checks
 * for it in its missing_dependency(). */
constexpr const char *OPENSSL = "/usr/bin/openssl";

/* Makes `folder`/ecparam.pem (once) and a self-signed CA certificate
 * `folder`/<name>.pem with its key <name>.key. False on failure. */
bool make_test_ca(const std::string &folder, const std::string &name,
                  const std::string &subject, const std::string &log);

/* Makes `folder`/server.pem and server.key (mode 0600), signed by
 * `folder`/ca.pem, for TLS servers, with the subject and the subject
 * alternative names given ("DNS:localhost,IP:127.0.0.1"). On failure false,
 * with what failed in *error. */
bool make_server_certificate(const std::string &folder,
                             const std::string &subject,
                             const std::string &alt_names,
                             const std::string &log, std::string *error);

}  // namespace test_support

#endif
