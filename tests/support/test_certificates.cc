/*
 * Runs the openssl program to build a small chain of trust in one folder. make_test_ca has to run
 * first, once with the name "ca": it leaves ecparam.pem, ca.pem and ca.key there, and
 * make_server_certificate reads all three. Those files are what the two functions share, and each
 * returns false at the first openssl run with a nonzero result.
 */
#include "test_certificates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <vector>

#include "process_tools.h"

namespace test_support {

namespace {

constexpr std::chrono::seconds OPENSSL_LIMIT{60};

// Sixteen hex digits are 64 random bits, so certificates of one CA get different serials without a
// counter file to keep.
std::string random_serial() {
  std::random_device device;
  const char *digits = "0123456789abcdef";
  std::string out = "0x";
  for (int i = 0; i < 16; ++i) out += digits[device() % 16];
  return out;
}

}  // namespace

bool make_test_ca(const std::string &folder, const std::string &name,
                  const std::string &subject, const std::string &log) {
  // The curve parameters are made by the first call only; a second CA in the same folder reuses
  // them.
  const std::string params = folder + "/ecparam.pem";
  if (access(params.c_str(), R_OK) != 0 &&
      run_program({OPENSSL, "ecparam", "-name", "prime256v1", "-out", params},
                  log, OPENSSL_LIMIT) != 0)
    return false;
  return run_program({OPENSSL, "req", "-x509", "-newkey", "ec:" + params,
                      "-nodes", "-keyout", folder + "/" + name + ".key", "-out",
                      folder + "/" + name + ".pem", "-days", "3", "-subj",
                      subject, "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                     log, OPENSSL_LIMIT) == 0;
}

bool make_server_certificate(const std::string &folder,
                             const std::string &subject,
                             const std::string &alt_names,
                             const std::string &log, std::string *error) {
  if (!write_file(folder + "/server.ext",
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyAgreement\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=" +
                      alt_names + "\n",
                  0644)) {
    *error = "cannot write the certificate extensions";
    return false;
  }
  // The order matters: the first run makes the key and the request, the second signs that request
  // with the CA's key.
  const std::vector<std::vector<std::string>> steps = {
      {OPENSSL, "req", "-newkey", "ec:" + folder + "/ecparam.pem", "-nodes",
       "-keyout", folder + "/server.key", "-out", folder + "/server.csr",
       "-subj", subject},
      {OPENSSL, "x509", "-req", "-in", folder + "/server.csr", "-CA",
       folder + "/ca.pem", "-CAkey", folder + "/ca.key", "-set_serial",
       random_serial(), "-out", folder + "/server.pem", "-days", "3",
       "-extfile", folder + "/server.ext"},
  };
  for (const auto &step : steps) {
    // step[1] is the openssl subcommand, so the error names "req" or "x509".
    if (run_program(step, log, OPENSSL_LIMIT) != 0) {
      *error = "openssl " + step[1] + " failed; see " + log;
      return false;
    }
  }
  // A server may refuse a private key that others could read.
  chmod((folder + "/server.key").c_str(), 0600);
  return true;
}

}  // namespace test_support
