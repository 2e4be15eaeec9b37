// The pseudonym functions called as the host calls them (NAME_init, rows,
// NAME_deinit), with keys put into the registry directly: a key dropped or
// replaced while a statement runs, key names that change from row to row,
// and statements on several threads while the key is dropped and loaded,
// or replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arg_record.h"
#include "dictionary/temp_dir.h"
#include "engine/key/key_registry.h"
#include "fake_host.h"
#include "host/plugin.h"
#include "host/udf.h"

extern "C" {
extern st_plugin _quarn_plugin_declarations_[];
extern registry_bootstrap_service *plugin_registry_service;
// The functions are called directly, without a host in between. A true result from init means
// failure, and the message buffer then holds the reason.
bool pseudo_email_init(udf_init *, udf_args *, char *);
char *pseudo_email(udf_init *, udf_args *, char *, unsigned long *,
                   unsigned char *, unsigned char *);
void pseudo_email_deinit(udf_init *);
}

namespace {

using namespace veilix_test;

const std::string COUNTING_HEX =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string FF_HEX(64, 'f');

// Unlike smaps, this file has one line per mapping. Reading the rest of the line with getline puts
// the stream at the next address range, and the loop ends with false once the file is used up.
bool mapped(const void *address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  uintptr_t low, high;
  char dash;
  std::string rest;
  while (maps >> std::hex >> low >> dash >> high && std::getline(maps, rest))
    if (at >= low && at < high) return true;
  return false;
}

/* One statement of pseudo_email. */
class Email_call {
 public:
  // The arguments given here stand for what is known before the first row: a value for a constant,
  // NULL_S() for a column. The extension points into this object, so the object must stay where it
  // is until its destructor has run. A failed init is reported with EXPECT because gtest's ASSERT
  // macros cannot be used in a constructor.
  explicit Email_call(const std::vector<Arg> &init_args) {
    initid_.extension = &charset_;
    Arg_record record(init_args, false, "utf8mb4");
    char message[QUARN_UDF_MESSAGE_SIZE];
    EXPECT_FALSE(pseudo_email_init(&initid_, record.get(), message)) << message;
  }
  // deinit ends the statement and gives up the keys it holds; the tests use the end of a scope to
  // time this.
  ~Email_call() { pseudo_email_deinit(&initid_); }

  // The key name is passed with every row, as the host does for constants too. NULL comes back as
  // nullopt and must not set `error`: a missing key is a NULL answer and not a failure.
  std::optional<std::string> row(const std::string &text,
                                 const std::string &key) {
    Arg_record record({S(text), S(key)});
    char result[QUARN_UDF_RESULT_BUFFER_SIZE];
    unsigned long length = 0;
    unsigned char is_null = 0, error = 0;
    char *bytes =
        pseudo_email(&initid_, record.get(), result, &length, &is_null, &error);
    EXPECT_EQ(error, 0);
    if (is_null) return std::nullopt;
    // The answer may lie in `result`, which ends with this call, so it is copied, and by its
    // length because no ending zero byte is assumed.
    return std::string(bytes, length);
  }

 private:
  udf_init initid_{};
  std::string charset_;
};

class Pseudo_calls : public ::testing::Test {
 protected:
  // The service pointer must be in place before the plugin's init runs, and the keys are loaded
  // after it. The checks in load() are fatal there but do not stop SetUp.
  void SetUp() override {
    fake_host::reset();
    plugin_registry_service = fake_host::bootstrap();
    ASSERT_EQ(_quarn_plugin_declarations_[0].init(nullptr), 0);
    load("counting", COUNTING_HEX);
    load("ff", FF_HEX);
  }
  void TearDown() override {
    _quarn_plugin_declarations_[0].deinit(nullptr);
    // The registry outlives the fixture. Keys left in it would make the next test's loads fail
    // because the names are taken.
    veilix::key_registry().clear();
  }
  // The file stays in dir_ under the key's name, and later tests use it by path, for example
  // dir_.path() + "/ff", to replace or reload a key.
  void load(const std::string &name, const std::string &hex) {
    const std::string path = dir_.write(name, hex + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string why;
    ASSERT_TRUE(veilix::key_registry().load(path, name, &why)) << why;
  }

  Temp_dir dir_;
};

TEST_F(Pseudo_calls, AKeyDroppedDuringAStatementServesItToTheEnd) {
  // The pointer returned by find() is gone at the end of this statement. If the test kept it, the
  // page would stay mapped and the last check on it could not pass.
  const void *page = veilix::key_registry().find("counting")->bytes();
  const std::string want = "lrxgw.hikocez@example.com";
  {
    // The constant key name lets the statement take its key at the start; the rows after the drop
    // must go on with it.
    Email_call call({S("x"), S("counting")});
    EXPECT_EQ(call.row("alice@corp.test", "counting"), want);
    ASSERT_TRUE(veilix::key_registry().drop("counting"));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(call.row("alice@corp.test", "counting"), want);
    EXPECT_TRUE(mapped(page)) << "the statement's key is still held";
  }
  EXPECT_FALSE(mapped(page)) << "the key outlived its last statement";
  Email_call later({S("x"), S("counting")});
  // With the key gone, init still succeeds and the row is NULL.
  EXPECT_EQ(later.row("alice@corp.test", "counting"), std::nullopt);
}

// The order counting, ff, missing, counting would expose a statement that kept the previous row's
// key for a new name, or that stayed without a key after a name not found.
TEST_F(Pseudo_calls, AKeyNameFromAColumnIsLookedUpPerName) {
  Email_call call({NULL_S(), NULL_S()});  // both arguments from columns
  const std::string a = "lrxgw.hikocez@example.com";
  const std::string b = "hpcbc.lxljqii@example.com";
  EXPECT_EQ(call.row("alice@corp.test", "counting"), a);
  EXPECT_EQ(call.row("alice@corp.test", "ff"), b);
  EXPECT_EQ(call.row("alice@corp.test", "missing"), std::nullopt);
  EXPECT_EQ(call.row("alice@corp.test", "counting"), a);
}

TEST_F(Pseudo_calls, AReplacedKeyServesTheStatementsThatHoldItToTheirEnd) {
  const void *page = veilix::key_registry().find("counting")->bytes();
  const std::string under_counting = "lrxgw.hikocez@example.com";
  const std::string under_ff = "hpcbc.lxljqii@example.com";
  const std::string ff_path = dir_.path() + "/ff";
  std::string why;
  {
    Email_call constant({S("x"), S("counting")});
    Email_call column({NULL_S(), NULL_S()});
    EXPECT_EQ(constant.row("alice@corp.test", "counting"), under_counting);
    EXPECT_EQ(column.row("alice@corp.test", "counting"), under_counting);
    // The column statement now has used two keys. It must still hold the first when the name comes
    // back after the replace.
    EXPECT_EQ(column.row("alice@corp.test", "ff"), under_ff);
    ASSERT_TRUE(veilix::key_registry().replace(ff_path, "counting", &why))
        << why;
    // Also a row that names the key again after another one.
    EXPECT_EQ(column.row("alice@corp.test", "counting"), under_counting);
    EXPECT_EQ(constant.row("alice@corp.test", "counting"), under_counting);
    Email_call next({S("x"), S("counting")});
    // A statement begun after the replace gets the ff key under the name "counting", while the two
    // older ones go on giving the old answer side by side with it.
    EXPECT_EQ(next.row("alice@corp.test", "counting"), under_ff);
    EXPECT_TRUE(mapped(page)) << "the old key is still held";
  }
  EXPECT_FALSE(mapped(page)) << "the old key outlived its last statement";
}

TEST_F(Pseudo_calls, StatementsOnThreadsKeepTheirKeyWhileItIsReplaced) {
  const std::string paths[] = {dir_.path() + "/ff", dir_.path() + "/counting"};
  const std::set<std::optional<std::string>> answers = {
      "lrxgw.hikocez@example.com", "hpcbc.lxljqii@example.com"};
  // Four threads of 200 statements with 20 rows make 16000 calls, while this thread goes on
  // swapping the key.
  constexpr int STATEMENTS = 200, ROWS = 20, MAX_CYCLES = 100000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // Each thread writes to its own element, and the results are read after the joins, so neither
  // vector needs a lock.
  std::vector<int> wrong(4, 0);
  std::vector<std::set<std::optional<std::string>>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int s = 0; s < STATEMENTS; ++s) {
        Email_call call({S("x"), S("counting")});
        const std::optional<std::string> first =
            call.row("alice@corp.test", "counting");
        // Which of the two keys a statement starts with depends on timing, so the first answer is
        // recorded and checked later against the two possible ones.
        seen[t].insert(first);
        // The name is never without a key, and a statement's rows all use
        // the key it started with.
        for (int r = 1; r < ROWS; ++r)
          wrong[t] += call.row("alice@corp.test", "counting") != first;
      }
      ++finished;
    });
  std::string why;
  int failed_replaces = 0;
  // Until every statement has run (bounded, should the threads stall).
  for (int c = 0; c < MAX_CYCLES && finished < 4; ++c)
    failed_replaces +=
        !veilix::key_registry().replace(paths[c % 2], "counting", &why);
  // The joins come before any check, because a thread must not outlive the locals it refers to and
  // its results are complete only then.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failed_replaces, 0) << why;
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // NULL is not among the answers, so a moment without a key during a replace would fail here.
    for (const auto &answer : seen[t])
      EXPECT_EQ(answers.count(answer), 1u)
          << "thread " << t << ": " << answer.value_or("NULL");
  }
}

TEST_F(Pseudo_calls, StatementsOnThreadsKeepTheirKeyWhileItIsDroppedAndLoaded) {
  const std::string path = dir_.path() + "/counting";
  const std::string want = "lrxgw.hikocez@example.com";
  constexpr int STATEMENTS = 40, ROWS = 20, MAX_CYCLES = 100000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int s = 0; s < STATEMENTS; ++s) {
        Email_call call({S("x"), S("counting")});
        const std::optional<std::string> first =
            call.row("alice@corp.test", "counting");
        // A statement that starts between the drop and the load finds no key and answers NULL,
        // which is allowed here. A first answer that is not NULL must be the known pseudonym.
        wrong[t] += first.has_value() && *first != want;
        // Whatever happens to the key meanwhile, a statement gives the
        // same answer on every row.
        for (int r = 1; r < ROWS; ++r)
          wrong[t] += call.row("alice@corp.test", "counting") != first;
      }
      ++finished;
    });
  std::string why;
  // Until every statement has run (bounded, should the threads stall).
  for (int c = 0; c < MAX_CYCLES && finished < 4; ++c) {
    // The name is free for a short time on every cycle, unlike with replace, which is why this
    // test accepts NULL and the one above does not.
    veilix::key_registry().drop("counting");
    veilix::key_registry().load(path, "counting", &why);
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
