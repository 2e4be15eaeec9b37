// The Samba domain controller fixture: binds over every transport and AD's
// diagnostics for refused ones, the accounts and groups as tests see them
// (memberOf, the in-chain rule, the global catalog, referrals at the domain
// root), and its life cycle: restart, freeze, stop and clean-up; and the
// test-samba-dc command, whose DC outlives it.
#include "samba_dc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Tls { NONE, START_TLS, FROM_THE_START };

/* One LDAP session; referrals are never chased (their host, quarn.test,
 * does not resolve here). */
class Session {
 public:
  // Nothing is thrown: a failure stays in rc_, and bind() and search() hand it back without using
  // the handle. A refused StartTLS is therefore seen as the result of the later bind.
  // ldap_initialize itself opens no connection, so a server that is down shows up only at the
  // first operation.
  Session(const std::string &url, Tls tls, const std::string &ca_file,
          int timeout_seconds = 5) {
    if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS) {
      ld_ = nullptr;
      rc_ = LDAP_PARAM_ERROR;
      return;
    }
    int version = LDAP_VERSION3;
    int demand = LDAP_OPT_X_TLS_DEMAND;
    // Zero asks libldap for a client context; any other value would ask for a server one.
    int new_context = 0;
    timeval timeout = {timeout_seconds, 0};
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // The network time-out bounds the connect, the other one the wait for an answer in synchronous
    // calls. Both are needed: a server that accepts the connection and then stays silent is caught
    // only by the second.
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &timeout);
    if (tls != Tls::NONE) {
      ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
      ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
      // Has to follow the two options above, because the new context is built from what is set so
      // far. Without it the handle could keep using a context that knows nothing of ca_file.
      ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &new_context);
    }
    if (tls == Tls::START_TLS) rc_ = ldap_start_tls_s(ld_, nullptr, nullptr);
  }
  ~Session() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  /* A simple bind; the result code, and the server's diagnostic text. */
  int bind(const std::string &dn, const std::string &password,
           std::string *diagnostic = nullptr) {
    if (rc_ != LDAP_SUCCESS) return rc_;
    // The length travels with the pointer, so the password need not end at a zero byte. The
    // const_cast is there because berval has no const form.
    berval credentials{password.size(), const_cast<char *>(password.data())};
    int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                              nullptr, nullptr, nullptr);
    char *text = nullptr;
    // Read directly after the bind, since the handle keeps only the text of its latest operation.
    // The library returns an allocated copy, or null when there is no text, which becomes an empty
    // string for the caller.
    ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    if (diagnostic != nullptr) *diagnostic = text != nullptr ? text : "";
    ldap_memfree(text);
    return rc;
  }

  struct Entry {
    std::string dn;
    std::set<std::string> values;
  };
  struct Result {
    // Starts as an error, so that a Result nobody filled in cannot pass for a successful search.
    int rc = LDAP_OTHER;
    std::vector<Entry> entries;
    std::vector<std::string> references;
  };

  /* A subtree search for `attribute` of the entries matching `filter`. */
  Result search(const std::string &base, const std::string &filter,
                const char *attribute) {
    Result out;
    if (rc_ != LDAP_SUCCESS) {
      out.rc = rc_;
      return out;
    }
    // The list of wanted attributes ends with a null pointer. Asking for just one keeps each Entry
    // down to its DN and one set of values.
    char *attributes[] = {const_cast<char *>(attribute), nullptr};
    timeval timeout = {5, 0};
    LDAPMessage *raw = nullptr;
    out.rc =
        ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                          attributes, 0, nullptr, nullptr, &timeout, 0, &raw);
    // A search that fails can still deliver messages, for example when a limit cuts it short, so
    // the chain is owned from here on whatever rc says. When raw is null, unique_ptr does not call
    // ldap_msgfree.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage *)> result(raw,
                                                                ldap_msgfree);
    // Entries and references arrive mixed in one chain. The closing result message matches neither
    // branch and is passed over.
    for (LDAPMessage *m = ldap_first_message(ld_, raw); m != nullptr;
         m = ldap_next_message(ld_, m)) {
      if (ldap_msgtype(m) == LDAP_RES_SEARCH_ENTRY) {
        Entry entry;
        char *dn = ldap_get_dn(ld_, m);
        entry.dn = dn != nullptr ? dn : "";
        ldap_memfree(dn);
        // Null when the entry lacks the attribute. The entry is still added, with an empty set,
        // and the memberOf test relies on that for carol, who is found but lists no group.
        berval **values = ldap_get_values_len(ld_, m, attribute);
        for (int i = 0; values != nullptr && values[i] != nullptr; ++i)
          entry.values.emplace(values[i]->bv_val, values[i]->bv_len);
        ldap_value_free_len(values);
        out.entries.push_back(std::move(entry));
      } else if (ldap_msgtype(m) == LDAP_RES_SEARCH_REFERENCE) {
        char **urls = nullptr;
        // The final 0 leaves the message alone: it belongs to the chain that `result` frees, and
        // the loop still needs it to step on to the next one.
        if (ldap_parse_reference(ld_, m, &urls, nullptr, 0) == LDAP_SUCCESS)
          for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i)
            out.references.emplace_back(urls[i]);
        ldap_memvfree(reinterpret_cast<void **>(urls));
      }
    }
    return out;
  }

 private:
  LDAP *ld_ = nullptr;
  int rc_ = LDAP_SUCCESS;
};

/* Either spelling of an escaped comma in a DN, as the comparisons expect. */
std::string with_plain_comma_escapes(std::string dn) {
  // Turns "CN=Night\2C Shift" into "CN=Night\, Shift". The search resumes where the replacement
  // was made; the new text holds no "\2C", so each round removes one occurrence and the loop ends.
  for (std::size_t at = dn.find("\\2C"); at != std::string::npos;
       at = dn.find("\\2C", at))
    dn.replace(at, 3, "\\,");
  return dn;
}

// One DC serves the whole suite: SetUpTestSuite() starts it once and SetUp() decides before each
// test whether it can run. A missing dependency skips the tests, while a DC that was there but did
// not start fails them with its error.
class Samba_dc_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With a dependency missing no Samba_dc is made and dc_ stays null. That is harmless to the
    // tests because SetUp() skips them before their bodies can call dc().
    missing_ = Samba_dc::missing_dependency();
    if (!missing_.empty()) return;
    Samba_dc_options options;
    options.name = "samba_dc_test";
    dc_ = new Samba_dc(options);
    started_ = dc_->start();
    if (started_)
      std::printf("[ samba-dc ] %s: provisioning %lld ms, start %lld ms\n",
                  dc_->address().c_str(),
                  static_cast<long long>(dc_->provision_time().count()),
                  static_cast<long long>(dc_->start_time().count()));
  }
  static void TearDownTestSuite() {
    // Also reached when nothing was started; deleting a null pointer does nothing.
    delete dc_;
    dc_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "no domain controller: " << missing_;
    ASSERT_TRUE(started_) << dc_->error();
  }

  // Valid only in a test body, after SetUp() has let the test through; before that dc_ may be
  // null.
  static Samba_dc &dc() { return *dc_; }
  /* A session bound as the service account over plain LDAP. */
  static std::unique_ptr<Session> service_session(const std::string &url) {
    // A failed bind is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The session is returned all the same, and the caller's own checks on the
    // search follow.
    auto session = std::make_unique<Session>(url, Tls::NONE, "");
    EXPECT_EQ(
        session->bind(Samba_dc::service_dn(), Samba_dc::service_password()),
        LDAP_SUCCESS);
    return session;
  }

  // Static because gtest creates a new fixture object for each test, while the DC and the outcome
  // of its start must last for the suite.
  static inline std::string missing_;
  static inline Samba_dc *dc_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(Samba_dc_test, alice_binds_over_every_transport_with_the_right_ca) {
  struct Case {
    const char *name;
    std::string url;
    Tls tls;
    std::string ca;
    bool accepted;
  };
  // The same account and password are used throughout, so only the port, the TLS mode and the CA
  // decide the outcome. The last two cases repeat accepted ones with the other CA, which shows
  // that the certificate is really verified.
  const std::vector<Case> cases = {
      {"plain LDAP on 389", dc().url(), Tls::NONE, "", true},
      {"StartTLS on 389", dc().url(), Tls::START_TLS, dc().ca_file(), true},
      {"LDAP over TLS on 636", dc().ldaps_url(), Tls::FROM_THE_START,
       dc().ca_file(), true},
      {"global catalog, plain, on 3268", dc().gc_url(), Tls::NONE, "", true},
      {"global catalog over TLS on 3269", dc().gc_ldaps_url(),
       Tls::FROM_THE_START, dc().ca_file(), true},
      {"StartTLS with an unrelated CA", dc().url(), Tls::START_TLS,
       dc().other_ca_file(), false},
      {"636 with an unrelated CA", dc().ldaps_url(), Tls::FROM_THE_START,
       dc().other_ca_file(), false},
  };
  for (const Case &c : cases) {
    // A new session for each case, so that no connection or TLS context of an earlier one is
    // reused.
    Session session(c.url, c.tls, c.ca);
    int rc =
        session.bind(Samba_dc::dn_of("alice"), Samba_dc::password_of("alice"));
    // A rejected certificate ends the handshake before the password is sent, so the code must be
    // one of a failed connection. LDAP_INVALID_CREDENTIALS would be wrong here: it would mean that
    // the server had been accepted and had answered the bind. StartTLS failures come out of the
    // constructor through rc_, those on 636 out of the bind itself.
    if (c.accepted)
      EXPECT_EQ(rc, LDAP_SUCCESS) << c.name << ": " << ldap_err2string(rc);
    else
      EXPECT_TRUE(rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN)
          << c.name << ": " << rc << " " << ldap_err2string(rc);
  }
}

TEST_F(Samba_dc_test, refused_binds_carry_ads_diagnostic_codes) {
  struct Case {
    std::string who;
    std::string password;
    const char *code;  // in the diagnostic; nullptr: the bind succeeds
  };
  // Each refusal has the same LDAP result code, so only the diagnostic text tells them apart. A
  // wrong password and the name nobody share one code; dave and erin give the password on record
  // and are refused all the same, each with a code of their own.
  const std::vector<Case> cases = {
      {Samba_dc::dn_of("alice"), Samba_dc::password_of("alice"), nullptr},
      {Samba_dc::upn_of("alice"), Samba_dc::password_of("alice"), nullptr},
      {Samba_dc::dn_of("carol"), Samba_dc::password_of("carol"), nullptr},
      {Samba_dc::dn_of("alice"), "Wrong-Pass-99", "data 52e"},
      {Samba_dc::upn_of("nobody"), "Wrong-Pass-99", "data 52e"},
      {Samba_dc::dn_of("dave"), Samba_dc::password_of("dave"), "data 533"},
      {Samba_dc::upn_of("erin"), Samba_dc::password_of("erin"), "data 701"},
  };
  for (const Case &c : cases) {
    Session session(dc().url(), Tls::NONE, "");
    std::string diagnostic;
    int rc = session.bind(c.who, c.password, &diagnostic);
    if (c.code == nullptr) {
      EXPECT_EQ(rc, LDAP_SUCCESS) << c.who << ": " << diagnostic;
    } else {
      EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS) << c.who;
      EXPECT_NE(diagnostic.find(c.code), std::string::npos)
          << c.who << ": " << diagnostic;
    }
  }
}

TEST_F(Samba_dc_test, service_account_finds_users_with_their_direct_groups) {
  struct Case {
    const char *sam;
    std::set<std::string> member_of;
  };
  // bob lists app-users only, although the in-chain test below also finds him in staff: memberOf
  // names direct groups and does not follow nesting. One of alice's groups has a comma in its
  // name, which brings the escaping of DNs into play.
  const std::vector<Case> cases = {
      {"alice",
       {Samba_dc::group_dn("dba"),
        "CN=Night\\, Shift,CN=Users,DC=quarn,DC=test"}},
      {"bob", {Samba_dc::group_dn("app-users")}},
      {"carol", {}},  // only the primary group, which memberOf never lists
  };
  auto session = service_session(dc().url());
  for (const Case &c : cases) {
    auto result = session->search(Samba_dc::base_dn(),
                                  std::string("(sAMAccountName=") + c.sam + ")",
                                  "memberOf");
    EXPECT_EQ(result.rc, LDAP_SUCCESS) << c.sam;
    // Has to stop the test, because entries[0] is read next and would not exist after an empty
    // search.
    ASSERT_EQ(result.entries.size(), 1u) << c.sam;
    EXPECT_EQ(result.entries[0].dn, Samba_dc::dn_of(c.sam));
    // Compared as sets after bringing the commas to one spelling, so neither the server's order
    // nor its way of escaping matters.
    std::set<std::string> groups;
    for (const std::string &dn : result.entries[0].values)
      groups.insert(with_plain_comma_escapes(dn));
    EXPECT_EQ(groups, c.member_of) << c.sam;
  }
}

TEST_F(Samba_dc_test,
       in_chain_rule_finds_nested_groups_and_plain_member_does_not) {
  // Goes into the filters below as it is. That works as long as the DN has no parentheses,
  // asterisks or backslashes, which a filter would need escaped.
  const std::string bob = Samba_dc::dn_of("bob");
  struct Case {
    std::string filter;
    std::set<std::string> groups;
  };
  // The first filter matches only groups that list bob himself. The second applies the in-chain
  // rule to the same attribute and follows membership upwards: bob is in app-users, and through it
  // in staff.
  const std::vector<Case> cases = {
      {"(member=" + bob + ")", {"app-users"}},
      {"(member:1.2.840.113556.1.4.1941:=" + bob + ")", {"app-users", "staff"}},
  };
  auto session = service_session(dc().url());
  for (const Case &c : cases) {
    auto result = session->search(Samba_dc::base_dn(), c.filter, "cn");
    EXPECT_EQ(result.rc, LDAP_SUCCESS) << c.filter;
    std::set<std::string> found;
    for (const auto &entry : result.entries)
      found.insert(entry.values.begin(), entry.values.end());
    EXPECT_EQ(found, c.groups) << c.filter;
  }
}

TEST_F(Samba_dc_test, global_catalog_answers_an_empty_base_without_referrals) {
  auto session = service_session(dc().gc_url());
  // The empty base makes the global catalog search everything it holds, so the caller need not
  // know the domain's DN. One entry and no references means the answer is complete in itself.
  auto result = session->search("", "(sAMAccountName=alice)", "cn");
  EXPECT_EQ(result.rc, LDAP_SUCCESS);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].dn, Samba_dc::dn_of("alice"));
  EXPECT_TRUE(result.references.empty());
}

TEST_F(Samba_dc_test, domain_root_search_returns_referrals_and_users_none) {
  auto session = service_session(dc().url());
  // References come beside the entries and are no error: the code is still success and alice is
  // found. The session does not chase them, so they reach the test as plain URLs.
  auto root =
      session->search(Samba_dc::base_dn(), "(sAMAccountName=alice)", "cn");
  EXPECT_EQ(root.rc, LDAP_SUCCESS);
  ASSERT_EQ(root.entries.size(), 1u);
  std::string all;
  for (const std::string &url : root.references) all += url + " ";
  RecordProperty("domain_root_references", all);
  std::printf("[ samba-dc ] references at %s: %s\n",
              Samba_dc::base_dn().c_str(), all.c_str());
  // Only this one URL is required. Others may come with it, and the full list is printed and
  // recorded to show what the server sent.
  EXPECT_NE(std::find(root.references.begin(), root.references.end(),
                      "ldap://quarn.test/CN=Configuration,DC=quarn,DC=test"),
            root.references.end())
      << all;

  // The same filter one level down: the entry is still found, but no other partition hangs below
  // this base, so nothing is referred elsewhere.
  auto users =
      session->search(Samba_dc::users_dn(), "(sAMAccountName=alice)", "cn");
  EXPECT_EQ(users.rc, LDAP_SUCCESS);
  EXPECT_EQ(users.entries.size(), 1u);
  EXPECT_TRUE(users.references.empty());
}

// A second DC beside the shared one: it takes another address, keeps its
// data over a restart, answers nothing while frozen, and leaves no process
// and no folder behind.
TEST_F(Samba_dc_test, second_dc_restarts_freezes_and_cleans_up) {
  // Opens a new session on each call, so that no connection from before a freeze or a kill is
  // reused. The time-out is a parameter so that a bind expected to fail against a frozen DC costs
  // one second and not five.
  auto alice_binds = [](const Samba_dc &dc, int timeout_seconds = 5) {
    Session session(dc.url(), Tls::NONE, "", timeout_seconds);
    return session.bind(Samba_dc::dn_of("alice"),
                        Samba_dc::password_of("alice")) == LDAP_SUCCESS;
  };
  // Declared outside the inner block because they are checked after the destructor of `second` has
  // run at its end.
  std::string folder;
  pid_t last = 0;
  {
    Samba_dc_options options;
    options.name = "samba_dc_test_second";
    Samba_dc second(options);
    ASSERT_TRUE(second.start()) << second.error();
    EXPECT_NE(second.address(), dc().address());
    EXPECT_TRUE(alice_binds(second));

    second.freeze();
    EXPECT_FALSE(alice_binds(second, 1)) << "a frozen DC answered";
    second.thaw();
    EXPECT_TRUE(alice_binds(second));

    // Noted before the kill to compare with the restart: the PID must change, while the address
    // must stay, so that clients holding the old URL find the DC again. The bind after that shows
    // that the accounts outlived the kill.
    pid_t first = second.pid();
    std::string address = second.address();
    second.kill_hard();
    EXPECT_FALSE(second.running());
    EXPECT_FALSE(alice_binds(second));
    ASSERT_TRUE(second.start()) << second.error();
    EXPECT_NE(second.pid(), first);
    EXPECT_EQ(second.address(), address);
    EXPECT_TRUE(alice_binds(second));

    folder = second.folder();
    last = second.pid();
    // Gives the check after the block its meaning: the folder did exist, so its absence later is
    // the work of the destructor.
    EXPECT_TRUE(std::filesystem::exists(folder + "/private/sam.ldb"));
    second.freeze();  // the destructor must end a frozen DC too
  }
  EXPECT_FALSE(std::filesystem::exists(folder))
      << "the folder goes with the object";
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still count
  // as existing, so this also requires that samba was reaped.
  EXPECT_NE(kill(last, 0), 0) << "samba goes with the object";
  // Cleared so that the ESRCH below can only come from the next call. A negative PID addresses the
  // process group, and ESRCH says that it is empty; EPERM would mean that members are left.
  errno = 0;
  EXPECT_NE(kill(-last, 0), 0) << "and so does every process of its group";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(alice_binds(dc())) << "the shared DC is untouched";
}

/* What a run of test-samba-dc printed (standard output and error) and its
 * exit status (-1: it did not end normally). */
struct Command_result {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> values;  // its key=value lines
};

// Runs the program without a shell, with both output streams in one pipe, reads until the end or
// the deadline, then reaps it and picks out the key=value lines. When no pipe or process can be
// made, the status stays -1 and the output empty.
Command_result run_command(const std::vector<std::string> &args) {
  Command_result out;
  int pipe_fds[2];
  // The flag closes the pipe's own descriptors at exec. The copies that dup2 makes as 1 and 2 do
  // not inherit it and stay open for the program.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  std::vector<std::string> all = {TEST_SAMBA_DC_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  // Holds pointers into the strings of `all`, which must not change from here to the exec.
  // Everything is built before the fork, so the child has no memory to allocate.
  std::vector<char *> argv;
  for (std::string &arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit keeps the child from running the test program's exit
    // handlers and flushing its buffers a second time.
    _exit(127);
  }
  // Without this the parent would itself hold a write end, and read() would never report the end
  // of the output.
  close(pipe_fds[1]);
  // The command's own steps are bounded (provisioning, samba's start); this
  // bound only keeps a broken command from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  char buffer[4096];
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // Waits at most a second at a time, so that the deadline is looked at even while the command
    // prints nothing.
    if (poll(&ready, 1, 1000) <= 0) continue;
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    // The end comes only when every process holding the write end has closed it. A DC that the
    // command leaves behind must therefore not keep this output open, or the loop would run on to
    // the deadline.
    if (n <= 0) break;
    out.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  if (pid > 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) kill(pid, SIGKILL);
    // If the call above already reaped the command, this one fails and leaves `status` as it was.
    // A command ended by a signal has no exit status and gives -1.
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::istringstream lines(out.output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain more of them:
    // "base_dn=DC=quarn,DC=test" gives the key base_dn and the value "DC=quarn,DC=test". A line
    // that begins with the sign has no key and is left out.
    std::size_t at = line.find('=');
    if (at != std::string::npos && at > 0)
      out.values[line.substr(0, at)] = line.substr(at + 1);
  }
  return out;
}

/* True while `pid` runs; a zombie has ended (its adopter may reap late). */
bool alive(pid_t pid) {
  // For a process that is gone the file cannot be opened; the text is then empty, no parenthesis
  // is found and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is sought. In "123 (sleep) S 1" it is at 10 and the state letter at 12.
  std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() &&
         stat[end + 2] != 'Z';
}

/* True while some process holds the address lock of a DC at `address`. */
bool address_claimed(const std::string &address) {
  std::string path = "/tmp/samba-dc-addresses/" + address + ".lock";
  // Opened without O_CREAT, so that asking about an address leaves no file behind; a missing file
  // means no claim.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Tries to take the lock itself: only a refusal because of another holder counts as claimed. If
  // the attempt succeeds, close() gives the lock back at once. A flock belongs to the open file,
  // so processes that inherited the descriptor keep the claim alive after the one that took it has
  // ended.
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

/* A temporary folder for the command, removed at the end; a DC the
 * command left running in it is stopped first, also when a check failed. */
class Command_folder {
 public:
  Command_folder() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's. On failure path_
    // stays empty, which the tests check before they go on.
    char pattern[] = "/tmp/samba-dc-command-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~Command_folder() {
    if (path_.empty()) return;
    // The stop has to come before the removal: it needs the PID file, and a DC still running would
    // lose its files under it.
    if (std::filesystem::exists(dc() + "/test-samba-dc.pid"))
      run_command({"stop", dc()});
    // Taking the error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Command_folder(const Command_folder &) = delete;
  Command_folder &operator=(const Command_folder &) = delete;

  const std::string &path() const { return path_; }
  /* Where the DC goes: missing until the command creates it. */
  std::string dc() const { return path_ + "/dc"; }

 private:
  std::string path_;
};

TEST(Samba_dc_command, started_dc_outlives_the_command_until_stopped) {
  std::string missing = Samba_dc::missing_dependency();
  if (!missing.empty()) GTEST_SKIP() << "no domain controller: " << missing;
  Command_folder folder;
  ASSERT_FALSE(folder.path().empty());

  Command_result started = run_command({"start", folder.dc()});
  // Status 2 is taken to mean that the command cannot run here, which skips the test; any other
  // status but 0 is a failure.
  if (started.status == 2) GTEST_SKIP() << started.output;
  ASSERT_EQ(started.status, 0) << started.output;
  for (const char *key : {"address", "url", "ldaps_url", "gc_url", "pid", "ca",
                          "base_dn", "service_dn", "accounts", "log"})
    EXPECT_EQ(started.values.count(key), 1u) << key << "\n" << started.output;
  EXPECT_EQ(started.output.find(Samba_dc::password_of("alice")),
            std::string::npos)
      << "passwords are not printed";
  // atol gives 0 for a missing or unreadable value, which the next check rejects along with 1, the
  // init process.
  pid_t pid = static_cast<pid_t>(std::atol(started.values["pid"].c_str()));
  ASSERT_GT(pid, 1) << started.output;
  const std::string address = started.values["address"];

  // The command and its template of the domain are gone; the DC answers
  // from its own copy and still claims its address.
  auto alice_binds = [&](const std::string &url, Tls tls) {
    // The CA is always passed and is ignored for Tls::NONE. The code is returned and not checked
    // here, because the same lambda must also show that binds fail after the stop.
    Session session(url, tls, started.values["ca"]);
    return session.bind(Samba_dc::dn_of("alice"),
                        Samba_dc::password_of("alice"));
  };
  EXPECT_EQ(alice_binds(started.values["url"], Tls::NONE), LDAP_SUCCESS);
  EXPECT_EQ(alice_binds(started.values["ldaps_url"], Tls::FROM_THE_START),
            LDAP_SUCCESS);
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(address_claimed(address))
      << "a detached DC must keep its address from other DCs";

  Command_result stopped = run_command({"stop", folder.dc()});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_FALSE(alive(pid)) << "samba " << pid << " survived stop";
  EXPECT_FALSE(address_claimed(address))
      << "every samba process holding the address has ended";
  EXPECT_NE(alice_binds(started.values["url"], Tls::NONE), LDAP_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(folder.dc() + "/private/sam.ldb"))
      << "the folder stays";
}

// Input that must not start a DC or signal anything: a folder in use, and
// PID files that do not name this folder's samba (a live process among
// them, which must survive).
TEST(Samba_dc_command, refuses_folders_and_pid_files_that_are_not_its_own) {
  Command_folder folder;
  ASSERT_FALSE(folder.path().empty());
  std::filesystem::create_directories(folder.dc());

  std::ofstream(folder.dc() + "/something") << "kept\n";
  Command_result busy = run_command({"start", folder.dc()});
  // With status 2 the command gave up for want of something on this machine, so its message about
  // the folder cannot be judged. The PID file cases below run either way.
  if (busy.status != 2) {
    EXPECT_EQ(busy.status, 1) << busy.output;
    EXPECT_NE(busy.output.find("not empty"), std::string::npos) << busy.output;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.dc() + "/test-samba-dc.pid"));

  // A child of the test that any stray signal would end. It leaves by itself after 60 seconds if
  // the test breaks off early.
  pid_t bystander = fork();
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Must end the test when fork failed: kill() at the end with -1 would signal every process this
  // user may signal.
  ASSERT_GT(bystander, 0);
  struct Case {
    const char *name;
    std::string pid_file;  // "-": no PID file at all
    int status;
  };
  // Text that is no PID above 1 gives status 1, while a valid PID of some other program gives 0,
  // as there is no samba to stop. In the last case a wrongly sent signal would hit the test
  // itself.
  const std::vector<Case> cases = {
      {"no PID file", "-", 1},
      {"not a number", "12ab\n", 1},
      {"a negative number (a process group)", "-1\n", 1},
      {"zero (our own process group)", "0\n", 1},
      {"init", "1\n", 1},
      {"a live process that is not samba", std::to_string(bystander) + "\n", 0},
      {"our own test process", std::to_string(getpid()) + "\n", 0},
  };
  const std::string pid_file = folder.dc() + "/test-samba-dc.pid";
  for (const Case &c : cases) {
    // Each case starts without the file of the one before; the "-" case depends on it.
    std::filesystem::remove(pid_file);
    if (c.pid_file != "-") std::ofstream(pid_file) << c.pid_file;
    Command_result result = run_command({"stop", folder.dc()});
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.output;
    // Checked after each case, so that the message names the one that did harm. A killed bystander
    // would remain a zombie until the waitpid below, and alive() counts a zombie as ended.
    EXPECT_TRUE(alive(bystander)) << c.name;
  }
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
}

}  // namespace
