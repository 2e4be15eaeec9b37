#include "samba_dc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "ldap_probe.h"
#include "process_tools.h"
#include "test_certificates.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *SAMBA = "/usr/sbin/samba";
constexpr const char *SAMBA_TOOL = "/usr/bin/samba-tool";
constexpr const char *LDBMODIFY = "/usr/bin/ldbmodify";
/* Shipped by samba-ad-provision; samba-tool cannot provision without it. */
constexpr const char *AD_SCHEMA_DIR = "/usr/share/samba/setup/ad-schema";

using Clock = std::chrono::steady_clock;

/* The accounts; the passwords meet the domain's complexity rules and contain
 * no part of the account's names. */
const std::vector<Samba_dc_account> ACCOUNTS = {
    {"svc-dirgate", "svc-dirgate", "Search-Only-Key7"},
    {"alice", "Alice Archer", "Wonder-Land-41"},
    {"bob", "Bob Baker", "Bake-Bread-42"},
    {"carol", "Carol Cooper", "Sing-Along-43"},
    {"dave", "Dave Dorman", "Locked-Door-44"},
    {"erin", "Erin Ender", "Past-Date-45"},
};

/* userAccountControl: a normal account, and one that is also disabled. */
constexpr int NORMAL_ACCOUNT = 512;
constexpr int DISABLED_ACCOUNT = 512 | 2;
/* accountExpires for erin: 2020-01-01 00:00 UTC in 100 ns since 1601. */
constexpr const char *EXPIRED_IN_2020 = "132223104000000000";

struct Group {
  const char *cn;
  const char *sam_account_name;
  std::vector<std::string> members;  // DNs
};

std::vector<Group> groups() {
  return {
      {"dba", "dba", {Samba_dc::dn_of("alice")}},
      {"Night, Shift", "night-shift", {Samba_dc::dn_of("alice")}},
      {"app-users", "app-users", {Samba_dc::dn_of("bob")}},
      {"staff", "staff", {Samba_dc::group_dn("app-users")}},
  };
}

/* The addresses tried in turn when the options name none. */
constexpr int FIRST_CANDIDATE = 53;
constexpr int LAST_CANDIDATE = 92;
const int TCP_PORTS[] = {389, 636, 3268, 3269, 88, 464};
const int UDP_PORTS[] = {389, 88, 464};

/* CN=<cn>,CN=Users,DC=quarn,DC=test, the cn escaped as a DN value. */
std::string users_entry_dn(const std::string &cn) {
  std::string value;
  for (std::size_t i = 0; i < cn.size(); ++i) {
    char c = cn[i];
    bool special = std::strchr(",+\"\\<>;=", c) != nullptr ||
                   (i == 0 && (c == '#' || c == ' ')) ||
                   (i + 1 == cn.size() && c == ' ');
    if (special) value += '\\';
    value += c;
  }
  return "CN=" + value + "," + Samba_dc::users_dn();
}

std::string random_text(std::size_t length) {
  std::random_device device;
  const char *letters =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  std::size_t count = std::strlen(letters);
  while (out.size() < length) out += letters[device() % count];
  return out;
}

/* A password that always meets the complexity rules: upper and lower case
 * letters, a digit and a sign besides the random part. */
std::string random_password() { return "Qx7-" + random_text(20); }

std::string base64(const std::string &bytes) {
  const char *digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += digits[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

/* AD takes a password as unicodePwd: the password in double quotes, in
 * UTF-16LE. The passwords here are ASCII. */
std::string unicode_pwd(const std::string &password) {
  std::string quoted = "\"" + password + "\"", out;
  for (char c : quoted) {
    out += c;
    out += '\0';
  }
  return base64(out);
}

enum class Listen { FREE, TAKEN, REFUSED };

/* Whether samba could listen on every port it uses at `address`. */
Listen try_listen(const std::string &address, std::string *why) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    *why = address + " is not an IPv4 address";
    return Listen::REFUSED;
  }
  auto attempt = [&](int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    where.sin_port = htons(static_cast<uint16_t>(port));
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where);
    int error = rc == 0 ? 0 : errno;
    close(fd);
    return error;
  };
  std::vector<std::pair<int, int>> all;
  for (int port : TCP_PORTS) all.emplace_back(SOCK_STREAM, port);
  for (int port : UDP_PORTS) all.emplace_back(SOCK_DGRAM, port);
  for (auto [type, port] : all) {
    int error = attempt(type, port);
    if (error == 0) continue;
    *why = "cannot listen on " + address + ":" + std::to_string(port) +
           (type == SOCK_DGRAM ? "/udp: " : ": ") +
           test_support::error_text(error);
    return error == EADDRINUSE ? Listen::TAKEN : Listen::REFUSED;
  }
  return Listen::FREE;
}

/* Where a Samba_dc records the address it owns, in any process: the file
 * <address>.lock, held with flock from the address's choice to the
 * object's end, and by the samba processes, which inherit the descriptor,
 * until the last of them ends. Other objects skip a held address also while
 * its DC is stopped for a restart, or runs detached. The kernel drops the
 * lock with the processes, so a crashed test leaves no stale claim. */
constexpr const char *ADDRESS_LOCK_DIR = "/tmp/samba-dc-addresses";

Listen lock_address(const std::string &address, int *fd, std::string *why) {
  if (mkdir(ADDRESS_LOCK_DIR, 0700) != 0 && errno != EEXIST) {
    *why = std::string("mkdir ") + ADDRESS_LOCK_DIR + ": " +
           test_support::error_text(errno);
    return Listen::REFUSED;
  }
  struct stat info {};
  if (lstat(ADDRESS_LOCK_DIR, &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != geteuid()) {
    *why = std::string(ADDRESS_LOCK_DIR) + " is not a folder of this user";
    return Listen::REFUSED;
  }
  std::string path = std::string(ADDRESS_LOCK_DIR) + "/" + address + ".lock";
  int lock =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    *why = "open " + path + ": " + test_support::error_text(errno);
    return Listen::REFUSED;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(lock);
    *why = address + " belongs to another domain controller of the tests";
    if (error == EWOULDBLOCK) return Listen::TAKEN;
    *why = "flock " + path + ": " + test_support::error_text(error);
    return Listen::REFUSED;
  }
  *fd = lock;
  return Listen::FREE;
}

/* samba's configuration for a DC folder. Only the services LDAP clients
 * need run: no file server, no DNS (nothing is forwarded or updated), no
 * replication. */
std::string smb_conf(const std::string &folder, const std::string &address,
                     const std::string &log_file) {
  std::ostringstream conf;
  conf << "[global]\n"
       << "\tnetbios name = DC1\n"
       << "\tworkgroup = " << Samba_dc::netbios_domain() << "\n"
       << "\trealm = " << Samba_dc::realm() << "\n"
       << "\tserver role = active directory domain controller\n"
       << "\tserver services = ldap, cldap, kdc\n"
       << "\tinterfaces = " << address << "/8\n"
       << "\tbind interfaces only = yes\n"
       << "\tprivate dir = " << folder << "/private\n"
       << "\tlock directory = " << folder << "\n"
       << "\tstate directory = " << folder << "/state\n"
       << "\tcache directory = " << folder << "/cache\n"
       << "\tbinddns dir = " << folder << "/bind-dns\n"
       << "\tpid directory = " << folder << "/run\n"
       << "\tncalrpc dir = " << folder << "/ncalrpc\n"
       << "\tlog file = " << log_file << "\n"
       << "\tmax log size = 0\n"
       << "\tlog level = 1\n"
       // Simple binds in the clear, as a DC configured for them allows.
       << "\tldap server require strong auth = no\n"
       // A replaced password stops working at once (the default keeps the
       // previous one valid for an hour).
       << "\told password allowed period = 0\n"
       << "\ttls enabled = yes\n"
       << "\ttls keyfile = " << folder << "/tls/server.key\n"
       << "\ttls certfile = " << folder << "/tls/server.pem\n"
       << "\ttls cafile = " << folder << "/tls/ca.pem\n"
       << "[sysvol]\n"
       << "\tpath = " << folder << "/state/sysvol\n"
       << "\tread only = no\n"
       << "[netlogon]\n"
       << "\tpath = " << folder << "/state/sysvol/" << Samba_dc::upn_suffix()
       << "/scripts\n"
       << "\tread only = no\n";
  return conf.str();
}

/* The data as changes to the provisioned database: the accounts, the
 * groups and the Administrator's password. */
std::string data_ldif(const std::string &admin_password) {
  std::ostringstream ldif;
  for (const Samba_dc_account &account : ACCOUNTS) {
    std::string sam = account.sam_account_name;
    ldif << "dn: " << Samba_dc::dn_of(sam) << "\nchangetype: add\n"
         << "objectClass: user\n"
         << "sAMAccountName: " << sam << "\n"
         << "userPrincipalName: " << Samba_dc::upn_of(sam) << "\n"
         << "unicodePwd:: " << unicode_pwd(account.password) << "\n"
         << "userAccountControl: "
         << (sam == "dave" ? DISABLED_ACCOUNT : NORMAL_ACCOUNT) << "\n";
    if (sam == "erin") ldif << "accountExpires: " << EXPIRED_IN_2020 << "\n";
    ldif << "\n";
  }
  for (const Group &group : groups()) {
    ldif << "dn: " << Samba_dc::group_dn(group.cn) << "\nchangetype: add\n"
         << "objectClass: group\n"
         << "sAMAccountName: " << group.sam_account_name << "\n";
    for (const std::string &member : group.members)
      ldif << "member: " << member << "\n";
    ldif << "\n";
  }
  ldif << "dn: " << Samba_dc::admin_dn() << "\nchangetype: modify\n"
       << "replace: unicodePwd\n"
       << "unicodePwd:: " << unicode_pwd(admin_password) << "\n-\n\n";
  return ldif.str();
}

/* The provisioned domain with its data and CAs, made once per process and
 * copied by every Samba_dc. samba never runs in it. */
class Domain_template {
 public:
  Domain_template() : admin_password_(random_password()) {}
  ~Domain_template() {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }

  /* The folder, provisioning it first when needed (output to `log`);
   * empty with `error` on failure. A failure is kept: later calls repeat
   * it rather than spend the time again. */
  const std::string &folder(const std::string &log, std::string *error,
                            std::chrono::milliseconds *spent) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!tried_) {
      tried_ = true;
      auto begin = Clock::now();
      if (!provision(log)) {
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        folder_.clear();
      }
      *spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now() - begin);
    }
    *error = error_;
    return folder_;
  }

  const std::string &admin_password() const { return admin_password_; }

 private:
  bool fail(const std::string &what, const std::string &log) {
    error_ = what + "; log " + log + ":\n" + test_support::read_tail(log, 2000);
    return false;
  }

  bool provision(const std::string &log) {
    folder_ = test_support::make_temp_folder("samba-dc-template-", &error_);
    if (folder_.empty()) return false;
    const std::string &t = folder_;
    std::string address = "127.0.0.53";  // placeholder, rewritten per DC

    // An empty configuration keeps samba-tool from reading the system's
    // smb.conf. The Administrator gets a throw-away password here, seen on
    // the command line; the real one is set below, before samba ever runs,
    // and the old one is not accepted afterwards.
    if (!test_support::write_file(t + "/empty.conf", ""))
      return fail("cannot write into " + t, log);
    int rc = test_support::run_program(
        {SAMBA_TOOL, "domain", "provision", "--configfile=" + t + "/empty.conf",
         "--targetdir=" + t, "--realm=" + Samba_dc::realm(),
         "--domain=" + Samba_dc::netbios_domain(), "--server-role=dc",
         "--dns-backend=NONE", "--host-name=dc1", "--host-ip=" + address,
         "--adminpass=" + random_password(),
         "--option=interfaces=" + address + "/8",
         "--option=bind interfaces only=yes"},
        log, std::chrono::seconds(180));
    if (rc != 0)
      return fail("samba-tool domain provision failed (status " +
                      std::to_string(rc) + ")",
                  log);

    std::error_code ec;
    for (const char *sub : {"/run", "/ncalrpc", "/tls"})
      fs::create_directories(t + sub, ec);
    std::string conf = t + "/etc/smb.conf";
    if (!test_support::write_file(conf, smb_conf(t, address, log)))
      return fail("cannot write " + conf, log);
    rc = test_support::run_program(
        {LDBMODIFY, "--configfile=" + conf, "-H", t + "/private/sam.ldb"}, log,
        std::chrono::seconds(120), data_ldif(admin_password_));
    if (rc != 0)
      return fail("loading the accounts with ldbmodify failed (status " +
                      std::to_string(rc) + ")",
                  log);

    std::string tls = t + "/tls";
    if (!test_support::make_test_ca(tls, "ca", "/CN=Test domain controller CA",
                                    log) ||
        !test_support::make_test_ca(tls, "other-ca", "/CN=Unrelated CA", log))
      return fail("openssl could not make the CAs", log);
    return true;
  }

  std::mutex mutex_;
  bool tried_ = false;
  std::string folder_;
  const std::string admin_password_;
  std::string error_;
};

Domain_template &domain_template() {
  static Domain_template instance;
  return instance;
}

}  // namespace

Samba_dc::Samba_dc(Samba_dc_options options) : options_(std::move(options)) {}

Samba_dc::~Samba_dc() {
  end();
  release_address();
}

std::string Samba_dc::missing_dependency() {
  const std::pair<const char *, const char *> programs[] = {
      {SAMBA, "samba"},
      {SAMBA_TOOL, "samba-common-bin"},
      {LDBMODIFY, "ldb-tools"},
      {test_support::OPENSSL, "openssl"}};
  for (auto [program, package] : programs)
    if (!test_support::executable(program))
      return std::string(program) + " is not installed (package " + package +
             "; scripts/install-deps.sh installs it)";
  if (access(AD_SCHEMA_DIR, R_OK) != 0)
    return std::string(AD_SCHEMA_DIR) +
           " is missing (package samba-ad-provision)";
  if (geteuid() != 0)
    return "not root: a Samba domain controller runs as root and listens on "
           "ports below 1024";
  return {};
}

std::string Samba_dc::url() const { return "ldap://" + address_ + ":389"; }
std::string Samba_dc::ldaps_url() const {
  return "ldaps://" + address_ + ":636";
}
std::string Samba_dc::gc_url() const { return "ldap://" + address_ + ":3268"; }
std::string Samba_dc::gc_ldaps_url() const {
  return "ldaps://" + address_ + ":3269";
}
std::string Samba_dc::ca_file() const { return folder_ + "/tls/ca.pem"; }
std::string Samba_dc::other_ca_file() const {
  return folder_ + "/tls/other-ca.pem";
}

std::string Samba_dc::admin_dn() { return "CN=Administrator," + users_dn(); }
const std::string &Samba_dc::admin_password() const {
  return domain_template().admin_password();
}

const std::vector<Samba_dc_account> &Samba_dc::accounts() { return ACCOUNTS; }

namespace {
const Samba_dc_account &find_account(const std::string &sam) {
  for (const Samba_dc_account &account : ACCOUNTS)
    if (sam == account.sam_account_name) return account;
  assert(!"no such account in the test domain");
  std::abort();
}
}  // namespace

std::string Samba_dc::dn_of(const std::string &sam_account_name) {
  return users_entry_dn(find_account(sam_account_name).cn);
}

std::string Samba_dc::password_of(const std::string &sam_account_name) {
  return find_account(sam_account_name).password;
}

std::string Samba_dc::group_dn(const std::string &cn) {
  return users_entry_dn(cn);
}

bool Samba_dc::start() {
  error_.clear();
  if (running()) return true;
  auto begin = Clock::now();
  if (!prepared_) {
    std::string missing = missing_dependency();
    if (!missing.empty()) {
      error_ = missing;
      return false;
    }
    if (!prepare_folder()) return false;
    // A candidate address taken between the check and samba's own bind
    // makes samba exit; then the next one is tried. A samba that runs but
    // does not answer is not tried again.
    int next = FIRST_CANDIDATE;
    for (int tries = 0; tries < 5; ++tries) {
      if (!choose_address(&next) || !make_server_certificate() ||
          !write_configuration())
        return false;
      begin = Clock::now();
      if (spawn() && wait_ready()) break;
      bool exited = !running();
      stop();
      if (!exited || !options_.address.empty()) break;
    }
    if (!running()) {
      if (error_.empty()) error_ = "samba did not start";
      return false;
    }
    prepared_ = true;
  } else if (!spawn() || !wait_ready()) {
    stop();
    return false;
  }
  start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - begin);
  return true;
}

bool Samba_dc::choose_address(int *next) {
  release_address();
  std::string why;
  auto take = [&](const std::string &address) {
    Listen state = lock_address(address, &address_lock_, &why);
    if (state == Listen::FREE) {
      state = try_listen(address, &why);
      if (state != Listen::FREE) release_address();
    }
    return state;
  };
  if (!options_.address.empty()) {
    address_ = options_.address;
    if (take(address_) == Listen::FREE) return true;
    error_ = why;
    return false;
  }
  for (; *next <= LAST_CANDIDATE; ++*next) {
    address_ = "127.0.0." + std::to_string(*next);
    Listen state = take(address_);
    if (state == Listen::FREE) {
      ++*next;
      return true;
    }
    if (state == Listen::REFUSED) {
      error_ = why;
      return false;
    }
  }
  error_ = "no free loopback address in 127.0.0." +
           std::to_string(FIRST_CANDIDATE) + "-" +
           std::to_string(LAST_CANDIDATE) + " (the last: " + why + ")";
  return false;
}

void Samba_dc::release_address() {
  if (address_lock_ >= 0) close(address_lock_);
  address_lock_ = -1;
}

bool Samba_dc::prepare_folder() {
  std::error_code ec;
  if (options_.folder.empty()) {
    if (!make_own_folder("samba-dc-")) return false;
  } else {
    // The domain is copied in file by file; into a folder that holds
    // anything (another DC's database above all) it would mix with it.
    fs::create_directories(options_.folder, ec);
    std::string folder = ec ? "" : fs::canonical(options_.folder, ec).string();
    if (ec || !fs::is_directory(folder, ec)) {
      error_ = "cannot create the folder " + options_.folder +
               (ec ? ": " + ec.message() : "");
      return false;
    }
    if (!fs::is_empty(folder, ec) || ec) {
      error_ = folder + " is not empty: give a new or an empty folder";
      return false;
    }
    chmod(folder.c_str(), 0700);
    folder_ = folder;
  }

  const char *tmp = std::getenv("TMPDIR");
  choose_log_file(options_.log_dir, options_.name + ".samba.log",
                  tmp != nullptr && *tmp ? tmp : "/tmp");
  test_support::write_file(log_file_, "", 0644);

  const std::string &source =
      domain_template().folder(log_file_, &error_, &provision_time_);
  if (source.empty()) return false;

  fs::copy(source, folder_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    error_ = "cannot copy the provisioned domain into " + folder_ + ": " +
             ec.message();
    return false;
  }
  return true;
}

bool Samba_dc::make_server_certificate() {
  return test_support::make_server_certificate(
      folder_ + "/tls", "/CN=dc1." + upn_suffix(),
      "DNS:dc1." + upn_suffix() + ",DNS:" + upn_suffix() + ",IP:" + address_,
      log_file_, &error_);
}

bool Samba_dc::write_configuration() {
  std::string conf = folder_ + "/etc/smb.conf";
  if (!test_support::write_file(conf, smb_conf(folder_, address_, log_file_))) {
    error_ = "cannot write " + conf;
    return false;
  }
  return true;
}

bool Samba_dc::spawn() {
  std::string conf = folder_ + "/etc/smb.conf";
  std::vector<std::string> args = {SAMBA, "--configfile=" + conf,
                                   "--foreground", "--no-process-group"};
  // A process group of its own: samba's many processes share it, so they
  // are frozen and ended together. They also share the address lock: the
  // address stays claimed until the last of them is gone, also after this
  // object let the DC go.
  test_support::Child_launch launch;
  launch.die_with_parent = options_.die_with_parent;
  launch.whole_group = true;
  launch.inherited_fd = address_lock_;
  return process_.start(args, log_file_, launch, &error_);
}

bool Samba_dc::wait_ready() {
  // Each step is a real bind and search. The bind is the Administrator's,
  // whose password is this process's own: a DC of another test program that
  // holds the address cannot pass it.
  return Test_server::wait_ready(
      "samba",
      [this] {
        return test_support::probe_ldap(url(), admin_dn(), admin_password(),
                                        service_dn(), "(objectClass=user)",
                                        2) == LDAP_SUCCESS;
      },
      std::chrono::milliseconds(100), std::chrono::seconds(60));
}
