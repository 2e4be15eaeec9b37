/*
 * Runs a private slapd on loopback for tests, built from generated certificates, a generated
 * slapd.conf and LDIF data. The first start() prepares the folder and certificates, draws two
 * ports, writes the configuration, spawns slapd, waits until it answers a real bind and then loads
 * the data. A later start() only spawns and waits, so the server returns on the same ports with
 * the same database. A step that fails returns false, and start() hands that on with the reason in
 * error_. Port claims are open locked files that outlast stop() and are dropped by the destructor
 * or before a new pair is drawn.
 */
#include "test_directory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ldap_probe.h"
#include "process_tools.h"
#include "test_certificates.h"

#ifndef TEST_DIRECTORY_DATA_DIR
#error "TEST_DIRECTORY_DATA_DIR must name the folder of directory.ldif"
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char *SLAPD = "/usr/sbin/slapd";
constexpr const char *MODULE_DIR = "/usr/lib/ldap";
constexpr const char *SCHEMA_DIR = "/etc/ldap/schema";
constexpr const char *LDAPADD = "/usr/bin/ldapadd";

std::string random_hex(std::size_t length) {
  std::random_device device;
  std::string out;
  const char *digits = "0123456789abcdef";
  while (out.size() < length) out += digits[device() % 16];
  return out;
}

/* Claims `port` for this process: an exclusive lock on a file named after
 * it, held as long as the returned descriptor is open. -1: another test
 * directory, in any process, holds it. -2: no claim can be made here (the
 * folder is not writable); the port is then used unclaimed. A port stays
 * claimed while its directory is stopped or killed, so that no other
 * directory takes it before the restart. */
int claim_port(int port) {
  const char *folder = "/tmp/test-directory-ports";
  // mkdir() applies the umask, so whoever creates the folder sets its mode again. The sticky bit
  // stops users from deleting each other's lock files; a deleted and recreated file would let two
  // processes both hold a lock for one port.
  if (mkdir(folder, 0777) == 0) chmod(folder, 01777);  // shared by all users
  std::string path = std::string(folder) + "/" + std::to_string(port);
  // Read-only is enough for a lock, and lets any user open a file another
  // user made.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  // flock() locks belong to the opened file, not to the process, so a second directory in this
  // same process is turned away too. O_CLOEXEC above keeps slapd from inheriting the claim.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* A free loopback port below 32736, so that it also fits where a port
 * variable stops there (the kernel's own choice lies above): random ports
 * of 20000 to 32735, not claimed by another test directory, are tried by
 * binding them. Returns the port and its claim in *claim, or 0. */
int free_port(int *claim) {
  std::random_device device;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int wanted = 20000 + static_cast<int>(device() % 12736);
    int lock = claim_port(wanted);
    // Only -1 rules the port out. With -2 the port is still tried, and the bind below is then the
    // only check.
    if (lock == -1) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (lock >= 0) close(lock);
      return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(wanted));
    bool free =
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // The socket never listened or connected, so closing it leaves nothing behind that would keep
    // slapd from binding the port.
    close(fd);
    if (free) {
      *claim = lock >= 0 ? lock : -1;
      return wanted;
    }
    if (lock >= 0) close(lock);
  }
  return 0;
}

// Closing the descriptor gives up the lock. The reset to -1 makes a repeated call harmless:
// start() releases before each attempt and the destructor releases once more.
void release_claim(int &claim) {
  if (claim >= 0) close(claim);
  claim = -1;
}

// `member` is optional here, unlike in the standard groupOfNames, so a test can have an empty
// group. The memberof overlay in write_configuration() is set to watch this class by its name.
const char *TEST_SCHEMA =
    "# An AD-style group: members listed by DN in `member`.\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.100.1 NAME 'group'\n"
    "  DESC 'test group whose members are listed by DN'\n"
    "  SUP top STRUCTURAL MUST cn MAY ( member $ description ) )\n";

}  // namespace

Test_directory::Test_directory(Test_directory_options options)
    : options_(std::move(options)) {}

// The claims are released after end(), so that no other directory can claim the ports before this
// server has been dealt with.
Test_directory::~Test_directory() {
  end();
  release_claim(port_claim_);
  release_claim(tls_port_claim_);
}

// Returns the first thing found missing, or an empty string. The modules and schemas checked here
// are the ones write_configuration() loads; change both places together.
std::string Test_directory::missing_dependency() {
  if (!test_support::executable(SLAPD))
    return std::string(SLAPD) + " is not installed (package slapd)";
  for (const char *module : {"back_mdb.la", "memberof.la"}) {
    std::string path = std::string(MODULE_DIR) + "/" + module;
    if (access(path.c_str(), R_OK) != 0)
      return "slapd module " + path + " is missing";
  }
  for (const char *schema : {"core", "cosine", "inetorgperson", "nis"}) {
    std::string path = std::string(SCHEMA_DIR) + "/" + schema + ".schema";
    if (access(path.c_str(), R_OK) != 0)
      return "schema " + path + " is missing";
  }
  if (!test_support::executable(test_support::OPENSSL))
    return std::string(test_support::OPENSSL) +
           " is not installed (package openssl)";
  if (!test_support::executable(LDAPADD))
    return std::string(LDAPADD) + " is not installed (package ldap-utils)";
  return {};
}

// Tries a real bind and returns why it failed, or an empty string. The socket is closed again, so
// success reserves nothing.
std::string Test_directory::cannot_listen(const std::string &address,
                                          int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + test_support::error_text(errno);
  int yes = 1;
  // Old connections in TIME_WAIT must not make the port look taken; a socket that is listening on
  // it still does.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  std::string reason;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    reason = address + " is not an IPv4 address";
  } else if (bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) !=
             0) {
    reason = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
             test_support::error_text(errno) +
             (errno == EACCES
                  ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)"
                  : "");
  }
  close(fd);
  return reason;
}

std::string Test_directory::url() const {
  return "ldap://127.0.0.1:" + std::to_string(port_);
}
std::string Test_directory::ldaps_url() const {
  return "ldaps://127.0.0.1:" + std::to_string(tls_port_);
}
std::string Test_directory::extra_url() const {
  if (options_.extra_ldaps_address.empty()) return {};
  return "ldaps://" + options_.extra_ldaps_address + ":" +
         std::to_string(options_.extra_ldaps_port);
}
std::string Test_directory::ca_file() const { return folder_ + "/ca.pem"; }
std::string Test_directory::other_ca_file() const {
  return folder_ + "/other-ca.pem";
}
std::string Test_directory::root_password_file() const {
  return folder_ + "/rootpw";
}

// Pads to at least four digits: 7 gives user0007, 12345 gives user12345. The widest int takes 11
// characters, which with "user" and the final null fills the 16 bytes exactly.
std::string Test_directory::generated_uid(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "user%04d", i);
  return text;
}
std::string Test_directory::generated_password(int i) {
  return generated_uid(i) + "-pass";
}
std::string Test_directory::generated_dn(int i) {
  return "uid=" + generated_uid(i) + ",ou=People," + base_dn();
}

bool Test_directory::start() {
  error_.clear();
  if (running()) return true;
  std::string missing = missing_dependency();
  if (!missing.empty()) {
    error_ = missing;
    return false;
  }
  if (!prepared_) {
    if (!prepare_folder() || !make_certificates()) return false;
    // Ports are chosen once and kept, so that a restart comes back on them.
    // A port taken between choosing and binding makes slapd exit; then new
    // ports are tried a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      release_claim(port_claim_);
      release_claim(tls_port_claim_);
      // The first claim is held while the second port is drawn, so where claims can be made the
      // two ports differ.
      port_ = free_port(&port_claim_);
      tls_port_ = free_port(&tls_port_claim_);
      if (port_ == 0 || tls_port_ == 0) continue;
      // A configuration that cannot be written would fail the same way with other ports, so this
      // ends the start instead of trying again.
      if (!write_configuration()) return false;
      if (spawn() && wait_ready()) break;
      stop();
    }
    if (!running()) {
      // error_ can still be empty here when free_port() returned 0 in every attempt, as spawn()
      // was then never reached.
      if (error_.empty()) error_ = "slapd did not start";
      return false;
    }
    prepared_ = true;
    // Data is loaded only on the first start, because ldapadd fails on entries that already exist.
    // If loading fails, prepared_ goes back to false so that the next start() does not take a
    // half-filled database for a finished one.
    if (!load_data()) {
      stop();
      prepared_ = false;
      return false;
    }
    return true;
  }
  if (!spawn() || !wait_ready()) {
    stop();
    return false;
  }
  return true;
}

bool Test_directory::prepare_folder() {
  if (options_.folder.empty()) {
    if (!make_own_folder("test-directory-")) return false;
  } else {
    // An absolute path keeps the file names in slapd.conf and on the command lines independent of
    // the working folder.
    folder_ = fs::absolute(options_.folder).string();
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
      error_ = "cannot create " + folder_ + ": " + ec.message();
      return false;
    }
    // The folder holds the root password and private keys, so a folder given by the caller is
    // closed to other users as well.
    chmod(folder_.c_str(), 0700);
  }
  std::error_code ec;
  // slapd does not create its database folder; it must exist before the first spawn.
  fs::create_directories(folder_ + "/db", ec);
  if (ec) {
    error_ = "cannot create the database folder: " + ec.message();
    return false;
  }

  // The log has to be chosen before make_certificates(), whose openssl runs already write to it.
  choose_log_file(options_.log_dir, options_.name + ".slapd.log", folder_);
  test_support::write_file(log_file_, "", 0644);

  root_password_ = random_hex(24);
  // The password is written without a line end, because ldapadd -y takes the whole file, newline
  // included, as the password.
  if (!test_support::write_file(root_password_file(), root_password_) ||
      !test_support::write_file(folder_ + "/test.schema", TEST_SCHEMA, 0644)) {
    error_ = "cannot write into " + folder_;
    return false;
  }
  return true;
}

bool Test_directory::make_certificates() {
  const std::string &f = folder_;
  // The name "ca" is fixed: make_server_certificate() signs with ca.pem and ca.key. The second CA
  // signs nothing here.
  if (!test_support::make_test_ca(f, "ca", "/CN=Test directory CA",
                                  log_file_) ||
      !test_support::make_test_ca(f, "other-ca", "/CN=Unrelated CA",
                                  log_file_)) {
    error_ = "openssl could not make the CAs; see " + log_file_;
    return false;
  }
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2";
  for (const std::string &name : options_.certificate_names)
    names += ",DNS:" + name;
  return test_support::make_server_certificate(f, "/CN=localhost", names,
                                               log_file_, &error_);
}

bool Test_directory::write_configuration() {
  const std::string &f = folder_;
  std::ostringstream conf;
  for (const char *schema : {"core", "cosine", "inetorgperson", "nis"})
    conf << "include " << SCHEMA_DIR << "/" << schema << ".schema\n";
  // test.schema uses `member`, which core.schema defines, so it is included after the others.
  conf << "include " << f << "/test.schema\n"
       << "pidfile " << f << "/slapd.pid\n"
       << "argsfile " << f << "/slapd.args\n"
       << "modulepath " << MODULE_DIR << "\n"
       << "moduleload back_mdb\n"
       << "moduleload memberof\n"
       << "TLSCACertificateFile " << f << "/ca.pem\n"
       << "TLSCertificateFile " << f << "/server.pem\n"
       << "TLSCertificateKeyFile " << f << "/server.key\n";
  if (options_.require_authentication) conf << "require authc\n";
  // Directives from here on belong to this database, so global ones must stay above. dbnosync
  // skips flushing to disk: data survives a killed slapd, but not a crash of the machine.
  conf << "database mdb\n"
       << "suffix \"" << base_dn() << "\"\n"
       << "rootdn \"" << root_dn() << "\"\n"
       << "rootpw " << root_password_ << "\n"
       << "directory " << f << "/db\n"
       << "maxsize 268435456\n"
       << "dbnosync\n"
       << "index objectClass eq\n"
       << "index uid,cn,memberUid,member eq\n"
       << "access to attrs=userPassword by self write by anonymous auth by * "
          "none\n";
  // slapd applies the first access clause that matches the target. The caller's rules therefore
  // come before the catch-all, which would hide them, and after the userPassword rule, which they
  // cannot override.
  for (const std::string &rule : options_.access_rules) conf << rule << "\n";
  // The overlay fills in memberOf while groups are being written, so it must be in place before
  // load_data(). It follows `member` in entries of class group; memberUid values produce no
  // memberOf.
  conf << "access to * by * read\n"
       << "overlay memberof\n"
       << "memberof-group-oc group\n"
       << "memberof-member-ad member\n"
       << "memberof-memberof-ad memberOf\n"
       << "memberof-refint TRUE\n";
  if (!test_support::write_file(f + "/slapd.conf", conf.str())) {
    error_ = "cannot write slapd.conf";
    return false;
  }
  // Without root the option is ignored and slapd runs as the current user. This step comes after
  // the files are written, so that slapd.conf changes owner too.
  if (geteuid() == 0 && !options_.run_as_user.empty()) {
    test_support::Account account;
    if (!test_support::find_account(options_.run_as_user, &account)) {
      error_ = "no account or group for " + options_.run_as_user;
      return false;
    }
    // slapd, once it runs as that account, must be able to read and write
    // every file here; a folder it could not use would only show later as a
    // server that never answers.
    std::error_code ec;
    if (chown(f.c_str(), account.uid, account.gid) != 0) {
      error_ = "can't give " + f + " to " + options_.run_as_user + ": " +
               test_support::error_text(errno);
      return false;
    }
    // lchown() changes a symbolic link itself, so a link in a given folder does not pass ownership
    // on to something outside it.
    for (const auto &entry : fs::recursive_directory_iterator(f, ec))
      if (lchown(entry.path().c_str(), account.uid, account.gid) != 0) {
        error_ = "can't give " + entry.path().string() + " to " +
                 options_.run_as_user + ": " + test_support::error_text(errno);
        return false;
      }
  }
  return true;
}

bool Test_directory::spawn() {
  std::string listeners = url() + "/ " + ldaps_url() + "/";
  if (!options_.extra_ldaps_address.empty())
    listeners += " " + extra_url() + "/";
  // With -d slapd stays in the foreground, so the child started here is the server itself and not
  // a parent that exits at once.
  std::vector<std::string> args = {
      SLAPD,     "-f", folder_ + "/slapd.conf", "-h",
      listeners, "-d", options_.debug_level};
  if (geteuid() == 0 && !options_.run_as_user.empty()) {
    test_support::Account account;
    if (!test_support::find_account(options_.run_as_user, &account)) {
      error_ = "no account or group for " + options_.run_as_user;
      return false;
    }
    // slapd opens its listeners before it changes to this account, so an extra address on a port
    // below 1024 still works when started as root.
    args.insert(args.end(), {"-u", account.user, "-g", account.group});
  }
  test_support::Child_launch launch;
  launch.die_with_parent = options_.die_with_parent;
  return process_.start(args, log_file_, launch, &error_);
}

bool Test_directory::wait_ready() {
  // Each step is a real bind and search. The base entry may not be loaded
  // yet: "no such object" is an answer.
  return Test_server::wait_ready(
      "slapd",
      [this] {
        // The root DN and its password come from slapd.conf, not from an entry, so this bind works
        // on an empty database and also under "require authc".
        int rc = test_support::probe_ldap(url(), root_dn(), root_password_,
                                          base_dn(), "(objectClass=*)", 1);
        return rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT;
      },
      std::chrono::milliseconds(50), std::chrono::seconds(15));
}

// The password goes by file, which keeps it out of the process list. ldapadd stops at the first
// entry refused, and entries added before that stay in the database.
bool Test_directory::run_ldapadd(const std::string &file) {
  int rc =
      test_support::run_program({LDAPADD, "-x", "-H", url(), "-D", root_dn(),
                                 "-y", root_password_file(), "-f", file},
                                log_file_, std::chrono::seconds(120));
  if (rc != 0) {
    error_ = "ldapadd of " + file + " failed (status " + std::to_string(rc) +
             "); log " + log_file_ + ":\n" +
             test_support::read_tail(log_file_, 1500);
    return false;
  }
  return true;
}

// Files load in order: the bundled data, the caller's files in their given order, then the
// generated entries. A parent entry must come before its children.
bool Test_directory::load_data() {
  std::vector<std::string> files;
  if (options_.default_data)
    files.push_back(std::string(TEST_DIRECTORY_DATA_DIR) + "/directory.ldif");
  for (const std::string &file : options_.ldif_files) files.push_back(file);
  for (const std::string &file : files)
    if (!run_ldapadd(file)) return false;

  if (options_.generated_users > 0) {
    std::ostringstream ldif;
    // Without the default data, the base and the two units are created here, so the caller's
    // ldif_files must not add them as well: the duplicate would make ldapadd fail. With it,
    // directory.ldif is relied on to supply them.
    if (!options_.default_data) {
      ldif << "dn: " << base_dn()
           << "\nobjectClass: dcObject\nobjectClass: organization\n"
           << "dc: quarn\no: Quarn test directory\n\n"
           << "dn: ou=People," << base_dn()
           << "\nobjectClass: organizationalUnit\nou: People\n\n"
           << "dn: ou=Groups," << base_dn()
           << "\nobjectClass: organizationalUnit\nou: Groups\n\n";
    }
    // Numbering starts at 1, and the blank line after each password ends that LDIF record.
    for (int i = 1; i <= options_.generated_users; ++i) {
      ldif << "dn: " << generated_dn(i)
           << "\nobjectClass: inetOrgPerson\nuid: " << generated_uid(i)
           << "\ncn: Generated " << i << "\nsn: " << generated_uid(i)
           << "\nuserPassword: " << generated_password(i) << "\n\n";
    }
    // The groups follow the users because the overlay writes memberOf into member entries that
    // exist by then. With two users, this group lists the DNs of user0001 and user0002.
    ldif << "dn: cn=generated,ou=Groups," << base_dn()
         << "\nobjectClass: group\ncn: generated\n";
    for (int i = 1; i <= options_.generated_users; ++i)
      ldif << "member: " << generated_dn(i) << "\n";
    // The leading newline ends the previous group's record. This group lists plain uids, such as
    // user0001, where the one above lists DNs.
    ldif << "\ndn: cn=generated_posix,ou=Groups," << base_dn()
         << "\nobjectClass: posixGroup\ncn: generated_posix\ngidNumber: 6000\n";
    for (int i = 1; i <= options_.generated_users; ++i)
      ldif << "memberUid: " << generated_uid(i) << "\n";
    std::string path = folder_ + "/generated.ldif";
    if (!test_support::write_file(path, ldif.str())) {
      error_ = "cannot write " + path;
      return false;
    }
    if (!run_ldapadd(path)) return false;
  }
  return true;
}
