// Every call the host makes into dirgate runs behind one guard: when its
// work throws, the guard writes what it caught (error 11252, naming the
// function), the host gets the function's failure value, and the store, the
// variable and the pool are left consistent, with no lock held. The
// exceptions come from fault points that only dirgate's test variant
// (dirgate_probe.so) has.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "directory_suite.h"
#include "host/host.h"

#ifndef DIRGATE_PROBE_PATH
#error "DIRGATE_PROBE_PATH must name dirgate_probe.so"
#endif

namespace {

// arm() passes these to dirgate_probe.so as plain ints, so NONE = 0 up to FAIL = 3 must keep their
// numbers unless the library changes with them.
enum Fault { NONE, THROW_BAD_ALLOC, THROW_NON_STANDARD, FAIL };
// Compared with the int that the library's pool export writes into Pool::state.
enum { POOL_DESTROYED = 1, POOL_READY = 2 };

// The tail of the guard's log line; a test puts the function's name in front, so server_port gives
// "update_server_port: caught an exception that is no std::exception; the call fails." Every fault
// but THROW_BAD_ALLOC yields the second text, so pass only the two throwing ones.
const char *caught_text(Fault fault) {
  return fault == THROW_BAD_ALLOC
             ? ": caught an exception (std::bad_alloc); the call fails."
             : ": caught an exception that is no std::exception; the call "
               "fails.";
}

/* dirgate_probe.so installed in a host, and its test exports. */
class Probe_host {
 public:
  // Option names come without their prefix: "init_pool_size" reaches the host as
  // "dirgate_init_pool_size". A constructor cannot use the ASSERT macros, so a library or symbol
  // that fails to load leaves null pointers for loaded() to report.
  explicit Probe_host(const std::map<std::string, std::string> &startup = {}) {
    quarn::Host_options options;
    for (auto &[name, value] : startup)
      options.startup_options["dirgate_" + name] = value;
    host = std::make_unique<quarn::Host>(options);
    // Loaded before the host installs it, so that a fault can be armed for
    // the start.
    library_ = dlopen(DIRGATE_PROBE_PATH, RTLD_NOW);
    if (library_ == nullptr) return;
    // dlsym returns an untyped pointer, so nothing checks these three signatures against the
    // library's exports; change both sides together.
    arm_ = reinterpret_cast<void (*)(const char *, const char *, int)>(
        dlsym(library_, "dirgate_probe_arm"));
    store_ = reinterpret_cast<int (*)(char *, int)>(
        dlsym(library_, "dirgate_probe_store"));
    pool_ = reinterpret_cast<bool (*)(int *, long *, long *)>(
        dlsym(library_, "dirgate_probe_pool"));
  }
  ~Probe_host() {
    // The member would otherwise be destroyed only after this body, thus after dlclose. The host
    // has to go while the library is still open here.
    host.reset();
    if (library_ != nullptr) dlclose(library_);
  }
  Probe_host(const Probe_host &) = delete;
  Probe_host &operator=(const Probe_host &) = delete;

  // Every test asserts this first, because arm(), store() and pool() call through the pointers
  // without a check.
  bool loaded() const {
    return arm_ != nullptr && store_ != nullptr && pool_ != nullptr;
  }
  // The statement gives a bare file name while the constructor opened DIRGATE_PROBE_PATH. Both
  // must lead to the same file: the loader then shares one image, and a fault armed through
  // library_ is seen by the plug-in in the host.
  bool install() {
    return execute("INSTALL PLUGIN dirgate SONAME 'dirgate_probe.so'");
  }
  // `where` names the fault point; `what` narrows it to one variable, or is null for points that
  // have none. The tests never disarm a fault: they repeat the failed call and expect success, so
  // they rely on each armed fault firing once.
  void arm(const char *where, const char *what, Fault fault) {
    arm_(where, what, fault);
  }
  // True only for exactly one result that is ok; two statements in one string give false even when
  // both succeed.
  bool execute(const std::string &statement) {
    auto results = host->execute(statement);
    return results.size() == 1 && results[0].ok;
  }

  /* The store, field by field. */
  std::map<std::string, std::string> store() {
    std::string text(16384, '\0');
    text.resize(static_cast<std::size_t>(
        store_(text.data(), static_cast<int>(text.size()))));
    std::map<std::string, std::string> fields;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      fields[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      start = end + 1;
    }
    fields.erase("max_pool_size_calls");
    return fields;
  }
  std::map<std::string, std::string> variables() {
    std::map<std::string, std::string> values;
    for (const auto &row : host->query("SHOW VARIABLES LIKE 'dirgate%'").rows)
      values[*row[0]] = row[1] ? *row[1] : "(null)";
    return values;
  }
  struct Pool {
    bool exists = false;
    int state = 0;
    long live = -1, idle = -1;
  };
  Pool pool() {
    Pool p;
    p.exists = pool_(&p.state, &p.live, &p.idle);
    return p;
  }
  /* Lines of plug-in errors 11252 whose text contains `part`. */
  std::vector<quarn::Log_entry> error_lines_with(const std::string &part) {
    std::vector<quarn::Log_entry> found;
    for (const auto &entry : host->error_log())
      if (entry.code == 11252 && entry.component == "plugin:dirgate" &&
          entry.text.find(part) != std::string::npos)
        found.push_back(entry);
    return found;
  }
  int errors_with(const std::string &part) {
    return static_cast<int>(error_lines_with(part).size());
  }
  int lines_with_code(int code) {
    int count = 0;
    for (const auto &entry : host->error_log())
      if (entry.code == code) ++count;
    return count;
  }

  std::unique_ptr<quarn::Host> host;

 private:
  void *library_ = nullptr;
  void (*arm_)(const char *, const char *, int) = nullptr;
  int (*store_)(char *, int) = nullptr;
  bool (*pool_)(int *, long *, long *) = nullptr;
};

// Each round takes snapshots, arms the fault, assigns, and expects one log line and unchanged
// snapshots. It then repeats the assignment without a fault to show that it takes effect.
TEST(Guard, an_update_that_throws_is_logged_and_leaves_store_and_variable) {
  struct Case {
    const char *variable;
    const char *assigned;
    const char *field;
    Fault fault;
  };
  // Each assigned value must differ from the one in the store at that point, or the final
  // EXPECT_NE fails. `field` is the store's own name, which differs from the variable's for
  // auth_method_name (auth_method).
  const Case cases[] = {
      {"server_host", "'ldap.example'", "server_host", THROW_BAD_ALLOC},
      {"server_port", "1389", "server_port", THROW_NON_STANDARD},
      {"bind_root_pwd", "'new-secret'", "bind_root_pwd", THROW_BAD_ALLOC},
      {"auth_method_name", "'AD-FOREST'", "auth_method", THROW_BAD_ALLOC},
      {"log_status", "5", "log_status", THROW_NON_STANDARD},
      {"init_pool_size", "3", "init_pool_size", THROW_BAD_ALLOC},
      {"max_pool_size", "5", "max_pool_size", THROW_BAD_ALLOC},
  };
  Probe_host probe;
  ASSERT_TRUE(probe.loaded());
  // Without a pool, an assignment of max_pool_size only stores the ceiling
  // (the pool's own re-creation is the next suite's).
  probe.arm("pool allocation", nullptr, FAIL);
  ASSERT_TRUE(probe.install());
  for (const Case &c : cases) {
    const std::string statement =
        std::string("SET GLOBAL dirgate_") + c.variable + " = " + c.assigned;
    auto store_before = probe.store();
    auto shown_before = probe.variables();
    // Without this, lines from installing the plug-in or from earlier rounds could add to the
    // exact count of one below.
    probe.host->clear_error_log();
    probe.arm("update", c.variable, c.fault);
    // An update callback has no failure value: the host reports success.
    EXPECT_TRUE(probe.execute(statement)) << statement;
    EXPECT_EQ(probe.errors_with(std::string("update_") + c.variable +
                                caught_text(c.fault)),
              1)
        << statement;
    EXPECT_EQ(probe.store(), store_before) << statement;
    EXPECT_EQ(probe.variables(), shown_before) << statement;
    EXPECT_EQ(probe.host->held_locks(), 0) << statement;
    // Nothing was left held or half done: the same assignment now works.
    EXPECT_TRUE(probe.execute(statement)) << statement;
    EXPECT_NE(probe.store()[c.field], store_before[c.field]) << statement;
  }
  EXPECT_TRUE(probe.execute("UNINSTALL PLUGIN dirgate"));
  // Checked after the uninstall, when the plug-in has no more reason to hold host memory; anything
  // left would come from the failed or the repeated assignments.
  EXPECT_EQ(probe.host->live_host_allocations(), 0u);
}

// A check runs before the assignment and can refuse it, so here the statement itself fails,
// whereas a throwing update is still reported as a success.
TEST(Guard, a_check_that_throws_refuses_the_assignment) {
  Probe_host probe;
  ASSERT_TRUE(probe.loaded());
  ASSERT_TRUE(probe.install());
  struct Case {
    const char *variable;
    const char *assigned;
    Fault fault;
  };
  const Case cases[] = {
      {"auth_method_name", "'AD-FOREST'", THROW_BAD_ALLOC},
      {"init_pool_size", "3", THROW_NON_STANDARD},
  };
  for (const Case &c : cases) {
    const std::string statement =
        std::string("SET GLOBAL dirgate_") + c.variable + " = " + c.assigned;
    auto store_before = probe.store();
    probe.arm("check", c.variable, c.fault);
    EXPECT_FALSE(probe.execute(statement)) << statement;
    // The log is not cleared between rounds; the count stays at one because each case looks for
    // its own function name, such as "check_init_pool_size".
    EXPECT_EQ(probe.errors_with(std::string("check_") + c.variable +
                                caught_text(c.fault)),
              1)
        << statement;
    EXPECT_EQ(probe.store(), store_before) << statement;
    EXPECT_TRUE(probe.execute(statement)) << statement;
  }
}

TEST(Guard, a_start_that_throws_fails_and_leaves_nothing_behind) {
  Probe_host probe;
  ASSERT_TRUE(probe.loaded());
  probe.arm("dirgate_init", nullptr, THROW_BAD_ALLOC);
  EXPECT_FALSE(probe.install());
  EXPECT_EQ(probe.errors_with(std::string("dirgate_init") +
                              caught_text(THROW_BAD_ALLOC)),
            1);
  // The export can be called although the install failed, because library_ keeps the library
  // mapped.
  EXPECT_FALSE(probe.pool().exists);
  EXPECT_EQ(probe.host->held_locks(), 0);
  // A second install in the same host would trip over anything the failed start had left
  // registered.
  EXPECT_TRUE(probe.install());
  EXPECT_TRUE(probe.pool().exists);
}

TEST(Guard, a_login_that_throws_is_rejected) {
  Probe_host probe;
  ASSERT_TRUE(probe.loaded());
  ASSERT_TRUE(probe.install());
  ASSERT_TRUE(probe.execute("CREATE USER alice IDENTIFIED WITH dirgate"));
  probe.arm("authenticate_user", nullptr, THROW_NON_STANDARD);
  EXPECT_FALSE(probe.host->login("alice", "alice-pass").accepted);
  auto caught = probe.error_lines_with(std::string("authenticate_user") +
                                       caught_text(THROW_NON_STANDARD));
  ASSERT_EQ(caught.size(), 1u);
  // The line names the guard's caller, the host's entry point, not the
  // guard.
  EXPECT_EQ(caught[0].source_file, "auth_ldap.cc");
  EXPECT_EQ(caught[0].function, "authenticate_user");
  EXPECT_GT(caught[0].source_line, 0);
  EXPECT_EQ(probe.host->held_locks(), 0);
}

// The pool's start cut short by an exception in the middle of filling it,
// inside a re-creation for a new max_pool_size.
class Guard_pool : public Directory_suite {
 protected:
  // The 0 asks for no generated users; the test logs in as alice instead.
  static void SetUpTestSuite() { start_directory("dirgate_guard_test", 0); }
};

TEST_F(Guard_pool, a_pool_start_that_throws_leaves_the_pool_consistent) {
  auto options = directory_options(Test_directory::base_dn(), true);
  options["init_pool_size"] = "2";
  options["max_pool_size"] = "4";
  Probe_host probe(options);
  ASSERT_TRUE(probe.loaded());
  ASSERT_TRUE(probe.install());
  ASSERT_TRUE(probe.execute("CREATE USER alice IDENTIFIED WITH dirgate"));
  // alice's first group: the account her login proceeds as.
  ASSERT_TRUE(probe.execute("CREATE USER admins IDENTIFIED WITH dirgate"));
  ASSERT_TRUE(probe.execute("GRANT PROXY ON admins TO alice"));
  ASSERT_EQ(probe.pool().state, POOL_READY);
  ASSERT_EQ(probe.pool().idle, 2);

  probe.host->clear_error_log();
  probe.arm("pool init connection", nullptr, THROW_BAD_ALLOC);
  EXPECT_TRUE(probe.execute("SET GLOBAL dirgate_max_pool_size = 3"));
  EXPECT_EQ(probe.errors_with(std::string("update_max_pool_size") +
                              caught_text(THROW_BAD_ALLOC)),
            1);
  EXPECT_EQ(probe.lines_with_code(11775), 1) << "the old ceiling stays";
  EXPECT_EQ(probe.store()["max_pool_size"], "4");
  EXPECT_EQ(probe.variables()["dirgate_max_pool_size"], "4");
  Probe_host::Pool pool = probe.pool();
  EXPECT_EQ(pool.state, POOL_DESTROYED);
  EXPECT_EQ(pool.live, 0);
  EXPECT_EQ(pool.idle, 0) << "the connection opened before the fault is closed";
  EXPECT_EQ(probe.host->held_locks(), 0);

  // The pool starts again by itself for the next login, and takes a new
  // ceiling.
  EXPECT_TRUE(probe.host->login("alice", "alice-pass").accepted);
  EXPECT_EQ(probe.pool().state, POOL_READY);
  EXPECT_EQ(probe.pool().idle, 2);
  EXPECT_TRUE(probe.execute("SET GLOBAL dirgate_max_pool_size = 3"));
  EXPECT_EQ(probe.store()["max_pool_size"], "3");
  EXPECT_EQ(probe.pool().state, POOL_READY);
  EXPECT_EQ(probe.host->held_locks(), 0);
}

}  // namespace
