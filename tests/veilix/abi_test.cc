/* veilix.so driven through its exported symbols only, the way the host
 * drives it: dlopen, the declaration records, plug-in init and deinit, and
 * per function NAME_init -> rows -> NAME_deinit, with every buffer the host
 * hands over pre-filled with a canary byte. The host's side is fake_host. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "arg_record.h"
#include "fake_host.h"
#include "host/plugin.h"
#include "host/services.h"
#include "host/status.h"
#include "host/sysvar.h"
#include "host/udf.h"
#include "luhn.h"
#include "quarn_version.h"

using namespace veilix_test;

namespace {

// Fills the call record, the message buffer, the result buffer and the status buffer before the
// library sees them, so that nothing starts out as a convenient zero. A refusal message written
// without its terminator then has no zero byte behind it to hide the mistake, and a status value
// that was not written reads as 0xA5A5..., not as the expected 0.
constexpr unsigned char CANARY = 0xA5;
// The part of the refusal that is the same for every function. The tests put the upper-case prefix
// name and ": Error: " before it, as in "GEN_RND_SSN: Error: This function requires ...".
const std::string NOT_INSTALLED =
    "This function requires veilix plugin which is not installed. Please "
    "install veilix plugin and try again.";

// The one loaded copy of the library in this process. Whether the plug-in is installed is state
// inside that copy, so it carries over from one test to the next; the fixtures below therefore
// install and uninstall around their tests. The handle is not closed, which keeps every address
// got from symbol() valid until the process ends.
class Library {
 public:
  // A function-local static: the library is loaded at the first use, and C++ guarantees one
  // construction even when several threads get here together.
  static Library &instance() {
    static Library library;
    return library;
  }
  // Null when the library does not export the name. Call relies on that for a missing NAME_deinit,
  // and the exports test for naming the symbols that are absent.
  void *symbol(const std::string &name) const {
    return dlsym(handle_, name.c_str());
  }
  // A reference to element 0 of the exported array, not to a copy, so the address of the result
  // also reaches the terminating record behind it. The symbol must exist: the result of dlsym is
  // used unchecked.
  st_plugin &declaration() const {
    return static_cast<st_plugin *>(symbol(QUARN_SYM_DECLARATIONS))[0];
  }
  // Runs the plug-in's own initialisation with a null argument. 0 means installed; the failure
  // tests expect 1.
  int init() const { return declaration().init(nullptr); }
  int deinit() const { return declaration().deinit(nullptr); }

 private:
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
  // keeps the library's names out of the global scope, so the tests reach them through dlsym.
  // Without the library no test can say anything, hence the abort. The exported
  // plugin_registry_service is a pointer variable that the host fills in; it is set here because
  // plug-in init, which can run only after this constructor, needs the registry.
  Library() {
    handle_ = dlopen(VEILIX_SO, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      std::abort();
    }
    *static_cast<registry_bootstrap_service **>(
        symbol("plugin_registry_service")) = fake_host::bootstrap();
  }
  void *handle_ = nullptr;
};

/* One call site of a string or integer function. */
class Call {
 public:
  // Looks up the function's entry points and prepares the record as the host would. The record's
  // extension field holds the address of this object's result_charset, which is how a test reads
  // the character set chosen during init. A Call must therefore stay where it was built: a copy
  // would still point at the first object's string, and both destructors would run NAME_deinit on
  // the same state.
  explicit Call(const std::string &name) : name_(name) {
    const Library &lib = Library::instance();
    init_ = reinterpret_cast<udf_init_fn>(lib.symbol(name + "_init"));
    deinit_ = reinterpret_cast<udf_deinit_fn>(lib.symbol(name + "_deinit"));
    row_ = lib.symbol(name);
    // A function that keeps no call state has no NAME_deinit (the exports
    // test says which).
    EXPECT_TRUE(init_ && row_) << name;
    // The fill has to come before the assignments below, which then give the host's starting
    // values. The tests measure against these: maybe_null starts false, so true later is the
    // library's doing, and a max_length still at 766 means that the function left it alone.
    std::memset(&initid_, CANARY, sizeof initid_);
    initid_.maybe_null = false;
    initid_.const_item = true;
    initid_.max_length = 766;
    initid_.ptr = nullptr;
    initid_.extension = &result_charset;
  }
  // NAME_deinit is due only after an accepted init, and only for functions that export one. In a
  // fixture test the Call is local to the test body, so this runs before TearDown uninstalls the
  // plug-in.
  ~Call() {
    if (initialised_ && deinit_ != nullptr) deinit_(&initid_);
  }

  /* NAME_init; true when the call is refused (message()). */
  bool init(const std::vector<Arg> &args, bool as_columns = false,
            const char *charset = "utf8mb4") {
    // The argument record lives only for this call; row() and int_row() build their own. Use one
    // init per Call: nothing here runs NAME_deinit between two of them or resets initid_.
    Arg_record record(args, as_columns, charset);
    std::memset(message_, CANARY, sizeof message_);
    const bool refused = init_(&initid_, record.get(), message_);
    if (refused) {
      // The search is bounded by the buffer's size, so a missing terminator is reported here
      // instead of being run past. The check on ptr matters because the destructor skips
      // NAME_deinit after a refusal: any state left there would leak.
      EXPECT_NE(std::memchr(message_, '\0', sizeof message_), nullptr) << name_;
      EXPECT_EQ(initid_.ptr, nullptr)
          << name_ << ": a refused init keeps no state";
    }
    initialised_ = !refused;
    return refused;
  }
  // Meaningful after a refused init. After an accepted one the buffer may still be nothing but
  // canary bytes with no terminator. Tests that stream it into an ASSERT_FALSE or EXPECT_FALSE are
  // fine, since gtest evaluates the streamed text only when the assertion has failed.
  std::string message() const { return message_; }

  /* One row of a string function: the bytes, or nullopt for NULL. */
  std::optional<std::string> row(const std::vector<Arg> &args) {
    Arg_record record(args);
    std::memset(result_, CANARY, sizeof result_);
    // Starts at 0xdead (57005), so a function that returns text without setting the length gives a
    // plainly wrong size and not an empty string that could pass for a result.
    unsigned long length = 0xdead;
    unsigned char is_null = 0, error = 0;
    char *bytes = reinterpret_cast<udf_string_fn>(row_)(
        &initid_, record.get(), result_, &length, &is_null, &error);
    // NULL and an error both come back as nullopt; last_error is what tells them apart, and it
    // describes the latest row only.
    last_error = error != 0;
    if (is_null || error) return std::nullopt;
    EXPECT_NE(bytes, nullptr) << name_;
    // A function may answer in the buffer it was handed or in storage of its own. The size limit
    // applies to the first case only, and the text must stay strictly shorter than the buffer.
    if (bytes == result_) {
      EXPECT_LT(length, sizeof result_);
    }
    // Copies by length, so zero bytes inside the text survive, and the result stays valid when the
    // next row refills result_.
    return std::string(bytes, length);
  }
  /* One row of an integer function. */
  std::optional<long long> int_row(const std::vector<Arg> &args) {
    // Integer functions have another signature: no buffer and no length, the value itself is
    // returned. The row symbol is an untyped pointer, so calling row() on an integer function, or
    // this on a string function, would go through the wrong type; the caller has to pick the right
    // one.
    Arg_record record(args);
    unsigned char is_null = 0, error = 0;
    const long long value = reinterpret_cast<udf_int_fn>(row_)(
        &initid_, record.get(), &is_null, &error);
    last_error = error != 0;
    if (is_null || error) return std::nullopt;
    return value;
  }
  const udf_init &record() const { return initid_; }

  std::string result_charset;
  bool last_error = false;

 private:
  std::string name_;
  udf_init_fn init_ = nullptr;
  udf_deinit_fn deinit_ = nullptr;
  void *row_ = nullptr;
  // The same record goes to init, to every row and to deinit, so what the library stores in it at
  // init is there for the later calls.
  udf_init initid_;
  char message_[QUARN_UDF_MESSAGE_SIZE];
  char result_[QUARN_UDF_RESULT_BUFFER_SIZE];
  bool initialised_ = false;
};

// For tests that need the plug-in installed. A failed init is a fatal failure in SetUp, so gtest
// skips the test body but still runs TearDown.
class Veilix : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_host::reset();
    ASSERT_EQ(Library::instance().init(), 0);
  }
  // Once uninstalled, the library must have given back each service handle and registry it took,
  // whatever the test did in between; the fake host's two counters show a leak in any test of this
  // fixture.
  void TearDown() override {
    Library::instance().deinit();
    EXPECT_EQ(fake_host::open_service_handles, 0);
    EXPECT_EQ(fake_host::open_registries, 0);
  }
};

/* Uninstalled from the start; tests install as they need. */
class Veilix_lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { fake_host::reset(); }
  // Runs whatever state the test ended in: installed, already uninstalled, or after an init that
  // failed. The result is ignored for that reason. Without it an installed plug-in would leak into
  // the next test of this process.
  void TearDown() override { Library::instance().deinit(); }
};

/* One function of the library, as the build wrote it from the function
 * table: its name, its result type, whether it exports NAME_deinit and the
 * function whose message prefix it uses (itself, or an alias's new name). */
struct Listed_function {
  std::string name;
  bool integer = false;
  bool has_deinit = false;
  std::string prefix_name;
};

// Reads the list once and keeps it. Each entry is four words separated by white space: "gen_range
// INTEGER deinit gen_range" becomes an integer function with a NAME_deinit and its own prefix. Any
// other second or third word counts as false. A file that cannot be opened gives an empty list and
// no error, so tests that loop over the list first assert that it is not empty; otherwise they
// would pass without checking anything.
const std::vector<Listed_function> &listed_functions() {
  static const std::vector<Listed_function> functions = [] {
    std::vector<Listed_function> read;
    std::ifstream in(VEILIX_FUNCTIONS_FILE);
    std::string name, result, deinit, prefix_name;
    while (in >> name >> result >> deinit >> prefix_name)
      read.push_back(
          {name, result == "INTEGER", deinit == "deinit", prefix_name});
    return read;
  }();
  return functions;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

/* The defined dynamic symbols of veilix.so, as nm lists them. */
std::set<std::string> exported_symbols() {
  std::set<std::string> got;
  // popen starts a shell, so it succeeds even when nm is missing. That case shows only in the exit
  // status, which is why the result of pclose is checked below.
  FILE *nm = popen("nm -D --defined-only " VEILIX_SO, "r");
  EXPECT_NE(nm, nullptr);
  if (nm == nullptr) return got;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char address[64], kind[8], name[400];
    // A defined symbol is listed as address, kind letter and name; lines without three words are
    // skipped. Each width is one less than its array, leaving room for the terminator.
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3)
      got.insert(name);
  }
  EXPECT_EQ(pclose(nm), 0) << "nm must be installed";
  return got;
}

// Compares in both directions. The lookups name each expected symbol that is missing; the set
// comparison also catches extra ones, such as an internal function that became visible, or a
// mask_ipv4_deinit when the list says that mask_ipv4 has none.
TEST(Veilix_exports, TheLibraryExportsExactlyTheHostSymbols) {
  std::set<std::string> want = {
      "_quarn_plugin_interface_version_", "_quarn_sizeof_struct_st_plugin_",
      "_quarn_plugin_declarations_", "plugin_registry_service"};
  ASSERT_FALSE(listed_functions().empty()) << VEILIX_FUNCTIONS_FILE;
  for (const Listed_function &f : listed_functions()) {
    want.insert({f.name, f.name + "_init"});
    if (f.has_deinit) want.insert(f.name + "_deinit");
  }
  for (const std::string &name : want)
    EXPECT_NE(Library::instance().symbol(name), nullptr) << name;

  EXPECT_EQ(exported_symbols(), want);
}

/* The list the build writes, against a row of each kind: a string function
 * with a call state, one without (no NAME_deinit), an integer function and
 * the deprecated alias, which keeps its new name's messages. */
TEST(Veilix_exports, TheFunctionListDescribesEachKindOfRow) {
  struct Case {
    const char *name;
    bool integer;
    bool has_deinit;
    const char *prefix_name;
  };
  const Case cases[] = {
      {"mask_pan", false, true, "mask_pan"},
      {"mask_ipv4", false, false, "mask_ipv4"},
      {"gen_key_load", false, false, "gen_key_load"},
      {"gen_key_list", false, true, "gen_key_list"},
      {"gen_range", true, true, "gen_range"},
      {"pseudo_range", true, true, "pseudo_range"},
      {"gen_blacklist", false, true, "gen_blocklist"},
  };
  for (const Case &c : cases) {
    const Listed_function *found = nullptr;
    for (const Listed_function &f : listed_functions())
      if (f.name == c.name) found = &f;
    // Fatal, because the lines after it dereference the pointer.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->integer, c.integer) << c.name;
    EXPECT_EQ(found->has_deinit, c.has_deinit) << c.name;
    EXPECT_EQ(found->prefix_name, c.prefix_name) << c.name;
  }
}

TEST(Veilix_exports, DeclarationDescribesTheDataMaskingPlugin) {
  const Library &lib = Library::instance();
  // The interface version and the record size are written as plain numbers, not taken from the
  // headers, so a header change that alters either one fails here instead of moving both sides of
  // the comparison together.
  EXPECT_EQ(*static_cast<const int *>(lib.symbol(QUARN_SYM_INTERFACE_VERSION)),
            0x010B);
  EXPECT_EQ(*static_cast<const int *>(lib.symbol(QUARN_SYM_SIZEOF_PLUGIN)),
            112);
  const st_plugin *records = &lib.declaration();
  EXPECT_EQ(records[0].type, 0);
  EXPECT_EQ(*static_cast<const int *>(records[0].info), 1);
  EXPECT_STREQ(records[0].name, "veilix");
  EXPECT_STREQ(records[0].descr, "Data masking facilities");
  EXPECT_EQ(records[0].license, QUARN_LICENSE_BSD);
  EXPECT_NE(records[0].init, nullptr);
  EXPECT_EQ(records[0].check_uninstall, nullptr);
  EXPECT_NE(records[0].deinit, nullptr);
  EXPECT_EQ(records[0].version, unsigned{QUARN_PLUGIN_VERSION});
  EXPECT_NE(records[0].status_vars, nullptr);  // Veilix_status below
  // The two start-up variables, veilix_key_files and veilix_dictionary_files.
  ASSERT_NE(records[0].system_vars, nullptr);
  std::vector<std::string> variables;
  // The array holds pointers and ends with a null one. The names are collected and then compared
  // as a whole, so a new, missing or reordered variable fails. They are stored without the
  // "veilix_" in front.
  for (sys_var_decl **v = records[0].system_vars; *v != nullptr; ++v) {
    variables.emplace_back((*v)->name);
    EXPECT_EQ((*v)->type, QUARN_SYSVAR_STR) << (*v)->name;
    EXPECT_NE((*v)->flags & QUARN_SYSVAR_READONLY, 0) << (*v)->name;
  }
  EXPECT_EQ(variables,
            (std::vector<std::string>{"key_files", "dictionary_files"}));
  EXPECT_EQ(records[0].flags, 0u);
  // The terminating record: every field zero (its padding is not looked at).
  auto fields = [](const st_plugin &p) {
    return std::tie(p.type, p.info, p.name, p.author, p.descr, p.license,
                    p.init, p.check_uninstall, p.deinit, p.version,
                    p.status_vars, p.system_vars, p.reserved, p.flags);
  };
  const st_plugin zero{};
  EXPECT_EQ(fields(records[1]), fields(zero));
}

/* The status variables as SHOW STATUS reads them: walk the declaration's
 * array to its null name and call each function with a copy of its entry
 * and a canary-filled buffer. Nothing is loaded in this process, so every
 * count is 0 (the counts under loads: veilix_pseudo_function_tests). */
TEST(Veilix_status, EveryVariableIsAFunctionThatGivesANumber) {
  const st_plugin &plugin = Library::instance().declaration();
  ASSERT_NE(plugin.status_vars, nullptr);
  std::vector<std::string> names;
  for (const status_var_decl *v = plugin.status_vars; v->name != nullptr; ++v) {
    names.push_back(v->name);
    ASSERT_EQ(v->type, QUARN_STATUS_FUNC) << v->name;
    ASSERT_NE(v->value, nullptr) << v->name;
    // The function rewrites the type and value of the entry it is given. Working on a copy keeps
    // the plug-in's own array as it was for the next reader.
    status_var_decl shown = *v;
    // Aligned for a long long, since the function answers by storing one in these bytes.
    alignas(long long) char buffer[QUARN_STATUS_BUFFER_SIZE];
    std::memset(buffer, CANARY, sizeof buffer);
    auto fn = reinterpret_cast<quarn_status_fn>(v->value);
    ASSERT_EQ(fn(nullptr, &shown, buffer), 0) << v->name;
    ASSERT_EQ(shown.type, QUARN_STATUS_LONGLONG) << v->name;
    // The entry must now point at the caller's buffer, not at storage of the library. As the
    // buffer was filled with canary bytes, a 0 read from it can only have been written by the
    // function.
    ASSERT_EQ(shown.value, buffer) << v->name;
    long long value;
    std::memcpy(&value, buffer, sizeof value);
    EXPECT_EQ(value, 0) << v->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "veilix_keys_loaded", "veilix_dictionaries_loaded",
                       "veilix_dictionary_terms", "veilix_dictionary_bytes"}));
}

TEST_F(Veilix_lifecycle, FunctionsRefuseBeforeInstallAndAfterUninstall) {
  ASSERT_FALSE(listed_functions().empty()) << VEILIX_FUNCTIONS_FILE;
  // Calls each function with no arguments. Most would be refused for that too, so the expected
  // text also shows that the installation check comes first. For the alias gen_blacklist the
  // message starts with "GEN_BLOCKLIST". A failed ASSERT inside the lambda leaves only the lambda;
  // the test goes on.
  auto expect_all_refuse = [](const char *when) {
    for (const Listed_function &f : listed_functions()) {
      Call call(f.name);
      ASSERT_TRUE(call.init({})) << f.name << " " << when;
      EXPECT_EQ(call.message(),
                upper(f.prefix_name) + ": Error: " + NOT_INSTALLED)
          << when;
    }
  };
  expect_all_refuse("before install");
  ASSERT_EQ(Library::instance().init(), 0);
  // Installed, a call gets past that check: with no arguments it is taken,
  // or refused for the arguments it lacks.
  for (const Listed_function &f : listed_functions()) {
    Call call(f.name);
    if (call.init({})) {
      EXPECT_EQ(call.message(),
                upper(f.prefix_name) + ": Error: Missing required arguments")
          << f.name;
    }
  }
  for (const auto &[fn, args] :
       std::vector<std::pair<const char *, std::vector<Arg>>>{
           {"mask_inner", {S("abcdef"), I(1), I(2)}},
           {"mask_outer", {S("abcdef"), I(1), I(2)}},
           {"mask_pan", {S("4111111111111111")}},
           {"mask_pan_relaxed", {S("4111111111111111")}},
           {"mask_ssn", {S("123-45-6789")}},
           {"gen_range", {I(1), I(6)}},
           {"gen_rnd_pan", {I(16)}}}) {
    Call call(fn);
    EXPECT_FALSE(call.init(args)) << fn << ": " << call.message();
  }
  // Uninstalled here by hand, so that the result and the two counters can be checked before the
  // plug-in is installed a second time.
  EXPECT_EQ(Library::instance().deinit(), 0);
  EXPECT_EQ(fake_host::open_service_handles, 0);
  EXPECT_EQ(fake_host::open_registries, 0);
  expect_all_refuse("after uninstall");

  // Installed again: works again, with the service acquired once more.
  ASSERT_EQ(Library::instance().init(), 0);
  // An installed plug-in holds exactly one service handle; 2 would mean that the first
  // installation had left its own behind.
  EXPECT_EQ(fake_host::open_service_handles, 1);
  Call email("gen_rnd_email");
  ASSERT_FALSE(email.init({}));
  EXPECT_EQ(email.row({})->size(), 25u);
}

// Init gets the registry but not the service it wants from it. It must fail, hand the registry
// back, and leave the functions refusing as if nothing had been installed.
TEST_F(Veilix_lifecycle, MissingMetadataServiceFailsInitialisation) {
  fake_host::switches.hide_metadata_service = true;
  EXPECT_EQ(Library::instance().init(), 1);
  EXPECT_EQ(fake_host::open_registries, 0) << "the registry is given back";
  EXPECT_TRUE(fake_host::log_entries.empty());
  Call call("gen_rnd_ssn");
  ASSERT_TRUE(call.init({}));
  EXPECT_EQ(call.message(), "GEN_RND_SSN: Error: " + NOT_INSTALLED);
}

TEST_F(Veilix_lifecycle, AnExceptionDuringInitialisationIsLogged) {
  fake_host::switches.throw_from_registry = true;
  EXPECT_EQ(Library::instance().init(), 1);
  // Fatal, because the next line takes element 0. The end of the message, "registry unavailable",
  // is the text of the exception that the fake registry throws, so the test also shows that the
  // cause reaches the log.
  ASSERT_EQ(fake_host::log_entries.size(), 1u);
  const fake_host::Log_entry &entry = fake_host::log_entries[0];
  EXPECT_EQ(entry.priority, 1);
  EXPECT_EQ(entry.source_file, "veilix.cc");
  EXPECT_TRUE(entry.has_subsystem_item);
  EXPECT_EQ(
      entry.message,
      "Exception while initializing plugin 'veilix': registry unavailable");
  Call call("mask_pan");
  EXPECT_TRUE(call.init({S("4111111111111111")}));
}

// Calls that passed init before the uninstall must keep answering rows after it, so what a row
// needs has to stay alive with the call and not with the installation. The two Call objects are
// also destroyed while the plug-in is uninstalled, so ending such a call is covered as well.
TEST_F(Veilix_lifecycle, ABoundCatalogueCallOutlivesUninstall) {
  ASSERT_EQ(Library::instance().init(), 0);
  Call ssn("gen_rnd_ssn"), mask("mask_ssn");
  ASSERT_FALSE(ssn.init({}));
  ASSERT_FALSE(mask.init({NULL_S()}, true));
  ASSERT_EQ(Library::instance().deinit(), 0);
  const std::regex format("9[0-9]{2}-[0-6][0-9]-[0-9]{4}");
  for (int i = 0; i < 10; ++i) {
    const auto value = ssn.row({});
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::regex_match(*value, format)) << *value;
    EXPECT_EQ(mask.row({S("123-45-6789")}), "XXX-XX-6789");
  }
}

/* Expected outcome: a value, NULL, or a refusal at init with a message. */
struct Want {
  enum { VALUE, IS_NULL, REFUSED } kind;
  std::string text;
};
Want V(std::string s) { return {Want::VALUE, std::move(s)}; }
const Want NUL{Want::IS_NULL, {}};
Want REFUSE(std::string m) { return {Want::REFUSED, std::move(m)}; }

// A constant's value is known at init and can be refused there with a message; a column's value
// arrives with the row, when NULL is the only answer left. So mask_ssn('123-45-678'), one
// character short, is refused as a constant and NULL from a column. The number and types of
// arguments are known at init either way, so those mistakes are refused in both.
struct Mask_case {
  const char *fn;
  std::vector<Arg> args;
  Want constant;  // all arguments constant (known at init)
  Want column;    // all arguments from columns (known per row)
};

// Text for failure messages only. Each argument is followed by a comma, the last one too:
// mask_inner('abcdef',1,2,).
std::string describe(const Mask_case &c) {
  std::string s = std::string(c.fn) + "(";
  for (const Arg &a : c.args)
    s += (a.has_value ? (a.type == QUARN_INT_RESULT ? std::to_string(a.number)
                                                    : "'" + a.text + "'")
                      : std::string("NULL")) +
         ",";
  return s + ")";
}

// Runs one case on a fresh Call. An expected refusal ends it early, since no row may be asked
// after one. A failed ASSERT returns from this function only, so the caller's loop still goes
// through the remaining cases.
void check(Call &call, const Mask_case &c, bool as_columns, const Want &want) {
  const std::string what =
      describe(c) + (as_columns ? " from columns" : " constant");
  const bool refused = call.init(c.args, as_columns);
  if (want.kind == Want::REFUSED) {
    EXPECT_TRUE(refused) << what;
    EXPECT_EQ(call.message(), want.text) << what;
    return;
  }
  ASSERT_FALSE(refused) << what << ": " << call.message();
  EXPECT_TRUE(call.record().maybe_null) << what;
  EXPECT_EQ(call.result_charset, "utf8mb4") << what;
  // Both rows get the same arguments and must give the same answer, so state changed by the first
  // row shows up in the second. A NULL answer must come without the error flag.
  for (int row = 0; row < 2; ++row) {  // the second row reuses the state
    const auto got = call.row(c.args);
    EXPECT_FALSE(call.last_error) << what;
    if (want.kind == Want::IS_NULL)
      EXPECT_FALSE(got.has_value()) << what << " gave " << got.value_or("");
    else
      EXPECT_EQ(got, want.text) << what;
  }
}

TEST_F(Veilix, ListFunctionsTakeNoArgumentAndAnswerLatin1Text) {
  struct Case {
    const char *name, *prefix, *empty_registry;
  } cases[] = {
      // The fake host's connection has no SUPER.
      {"gen_key_list", "GEN_KEY_LIST", "ERROR: SUPER_ACL required"},
      {"gen_dictionary_list", "GEN_DICTIONARY_LIST", ""},
  };
  // The refused call and the accepted one are separate objects. Lacking SUPER is no refusal:
  // gen_key_list accepts the call and returns the error text as its value. An empty dictionary
  // list is an empty string, not NULL.
  for (const Case &c : cases) {
    Call refused(c.name);
    ASSERT_TRUE(refused.init({S("x")})) << c.name;
    EXPECT_EQ(refused.message(),
              std::string(c.prefix) + ": Error: Function accepts no arguments");
    Call call(c.name);
    ASSERT_FALSE(call.init({})) << c.name << ": " << call.message();
    EXPECT_EQ(call.result_charset, "latin1") << c.name;
    for (int row = 0; row < 2; ++row)
      EXPECT_EQ(call.row({}), c.empty_registry) << c.name;
  }
}

TEST_F(Veilix, MaskingFunctionsWithConstantAndColumnArguments) {
  // The two numbers are the bytes at the left and right edge: for 'abcdef', 1, 2 the inner mask
  // keeps "a" and "ef" and the outer one hides them. Margins that meet or overlap leave nothing
  // inside, so 'abc', 2, 1 stays "abc". Counting is by byte: two two-byte letters between "a" and
  // "z" become four X. mask_pan_relaxed keeps 6 + 4, so 10 digits pass unchanged and 11 show one
  // X. mask_ssn wants 11 characters but not the dashes.
  const Mask_case cases[] = {
      {"mask_inner", {S("abcdef"), I(1), I(2)}, V("aXXXef"), V("aXXXef")},
      {"mask_outer", {S("abcdef"), I(1), I(2)}, V("XbcdXX"), V("XbcdXX")},
      {"mask_inner",
       {S("abcdef"), I(1), I(2), S("*")},
       V("a***ef"),
       V("a***ef")},
      {"mask_outer",
       {S("abcdef"), I(1), I(2), S("#")},
       V("#bcd##"),
       V("#bcd##")},
      {"mask_inner", {S("abc"), I(2), I(1)}, V("abc"), V("abc")},
      {"mask_outer", {S("abc"), I(2), I(1)}, V("XXX"), V("XXX")},
      {"mask_inner", {S("abcdef"), I(0), I(0)}, V("XXXXXX"), V("XXXXXX")},
      {"mask_outer", {S("abcdef"), I(0), I(0)}, V("abcdef"), V("abcdef")},
      {"mask_inner", {S(""), I(1), I(1)}, V(""), V("")},
      {"mask_inner", {NULL_S(), I(1), I(1)}, NUL, NUL},
      {"mask_inner", {S("abc"), I(-1), I(1)}, NUL, NUL},
      {"mask_outer", {S("abc"), I(1), I(-1)}, NUL, NUL},
      {"mask_inner", {S("abc"), NULL_I(), I(1)}, NUL, NUL},
      {"mask_inner",
       {S("a\xc3\xa9\xc3\xa9z"), I(1), I(1)},
       V("aXXXXz"),
       V("aXXXXz")},
      {"mask_inner",
       {S("abc"), I(1), I(1), S("ab")},
       REFUSE("MASK_INNER: Error: String argument width too large"),
       NUL},
      {"mask_outer",
       {S("abc"), I(1), I(1), S("")},
       REFUSE("MASK_OUTER: Error: String argument width too small"),
       NUL},
      {"mask_inner",
       {S("abc"), I(1)},
       REFUSE("MASK_INNER: Error: Missing required arguments"),
       REFUSE("MASK_INNER: Error: Missing required arguments")},
      {"mask_inner",
       {S("abcdef"), S("1"), I(2)},
       REFUSE("MASK_INNER: Error: Argument type mismatch"),
       REFUSE("MASK_INNER: Error: Argument type mismatch")},
      {"mask_inner",
       {S("a"), I(1), I(1), S("*"), S("*")},
       REFUSE("MASK_INNER: Error: Too many arguments"),
       REFUSE("MASK_INNER: Error: Too many arguments")},
      {"mask_pan",
       {S("4111111111111111")},
       V("XXXXXXXXXXXX1111"),
       V("XXXXXXXXXXXX1111")},
      {"mask_pan", {S("1234")}, V("1234"), V("1234")},
      {"mask_pan", {S("")}, V(""), V("")},
      {"mask_pan", {NULL_S()}, NUL, NUL},
      {"mask_pan",
       {S("a"), S("b")},
       REFUSE("MASK_PAN: Error: Too many arguments"),
       REFUSE("MASK_PAN: Error: Too many arguments")},
      {"mask_pan",
       {I(4111)},
       REFUSE("MASK_PAN: Error: Argument type mismatch"),
       REFUSE("MASK_PAN: Error: Argument type mismatch")},
      {"mask_pan_relaxed",
       {S("4111111111111111")},
       V("411111XXXXXX1111"),
       V("411111XXXXXX1111")},
      {"mask_pan_relaxed", {S("0123456789")}, V("0123456789"), V("0123456789")},
      {"mask_pan_relaxed",
       {S("01234567890")},
       V("012345X7890"),
       V("012345X7890")},
      {"mask_ssn", {S("123-45-6789")}, V("XXX-XX-6789"), V("XXX-XX-6789")},
      {"mask_ssn", {S("12345678901")}, V("XXX-XX-8901"), V("XXX-XX-8901")},
      {"mask_ssn",
       {S("123-45-678")},
       REFUSE("MASK_SSN: Error: String argument width too small"),
       NUL},
      {"mask_ssn",
       {S("123-45-67890")},
       REFUSE("MASK_SSN: Error: String argument width too large"),
       NUL},
      {"mask_ssn",
       {S("")},
       REFUSE("MASK_SSN: Error: String argument width too small"),
       NUL},
      {"mask_ssn", {NULL_S()}, NUL, NUL},
      {"mask_ssn",
       {},
       REFUSE("MASK_SSN: Error: Missing required arguments"),
       REFUSE("MASK_SSN: Error: Missing required arguments")},
  };
  // The inner blocks end the first Call, NAME_deinit included, before the second one starts.
  for (const Mask_case &c : cases) {
    {
      Call call(c.fn);
      check(call, c, false, c.constant);
    }
    {
      Call call(c.fn);
      check(call, c, true, c.column);
    }
  }
}

TEST_F(Veilix, MaskingOverAColumnHandlesEachRowOnItsOwn) {
  Call call("mask_inner");
  // The arguments are NULL at init, as for columns with no value known yet. The rows then mix
  // long, short, empty, NULL and negative input on one state, so neither an earlier row's text nor
  // its NULL may show in a later answer.
  ASSERT_FALSE(call.init({NULL_S(), NULL_I(), NULL_I()}, true));
  struct Row {
    std::vector<Arg> args;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {{S("Alice Example"), I(1), I(1)}, "AXXXXXXXXXXXe"},
      {{NULL_S(), I(1), I(1)}, std::nullopt},
      {{S("Bo"), I(1), I(1)}, "Bo"},
      {{S("Carmen"), I(2), I(0)}, "CaXXXX"},
      {{S("Dee"), I(-2), I(0)}, std::nullopt},
      {{S(""), I(0), I(0)}, ""},
      {{S("Evangeline"), I(0), I(3)}, "XXXXXXXine"},
  };
  for (const Row &r : rows) EXPECT_EQ(call.row(r.args), r.want);
}

TEST_F(Veilix, CharsetOfMaskResultFollowsTheTextAndGeneratedTextIsLatin1) {
  Call mask("mask_pan");
  ASSERT_FALSE(mask.init({S("1234567890")}, false, "utf16"));
  EXPECT_EQ(mask.result_charset, "utf16");
  for (const char *fn :
       {"gen_rnd_email", "gen_rnd_ssn", "gen_rnd_us_phone", "gen_rnd_pan"}) {
    Call call(fn);
    ASSERT_FALSE(call.init({})) << fn;
    EXPECT_EQ(call.result_charset, "latin1") << fn;
    // The record started with const_item true. A generator has to clear it, or the host could
    // compute one value and repeat it for every row.
    EXPECT_FALSE(call.record().const_item) << fn;
  }
  fake_host::switches.fail_result_charset = true;
  Call failing("gen_rnd_us_phone");
  ASSERT_TRUE(failing.init({}));
  EXPECT_EQ(failing.message(),
            "GEN_RND_US_PHONE: Error: Could not set charset of return value.");
  // Switched off again before the other failure is switched on, so that the second refusal can
  // come only from reading the argument's character set.
  fake_host::switches.fail_result_charset = false;
  fake_host::switches.fail_argument_charset = true;
  Call inherit("mask_outer");
  ASSERT_TRUE(inherit.init({S("abc"), I(1), I(1)}));
  EXPECT_EQ(inherit.message(),
            "MASK_OUTER: Error: Could not retrieve the charset of the first "
            "argument.");
}

/* The partial masks, generalisations, noise and date shift as the host
 * calls them: declared flags, length and character set, then two rows. */
TEST_F(Veilix, MaskAndNoiseFunctionsDeclareTheirResultsAndAnswerRows) {
  struct Case {
    const char *fn;
    std::vector<Arg> args;
    std::optional<std::string> want;  // nullopt: NULL
    const char *charset;
    unsigned long max_length;  // 766: the host's, left as it was
    bool varies;               // a new value every row: not constant
  };
  const Case cases[] = {
      {"mask_email",
       {S("john.smith@example.com")},
       "j*********@e******.com",
       "utf8mb4",
       766,
       false},
      {"mask_phone",
       {S("212-555-0100")},
       "XXX-XXX-0100",
       "utf8mb4",
       766,
       false},
      {"mask_ipv4", {S("10.1.2.3"), I(8)}, "10.0.0.0", "latin1", 15, false},
      {"mask_range", {I(34), I(10)}, "[30,40)", "latin1", 44, false},
      {"mask_date",
       {S("2026-03-17"), S("year")},
       "2026-01-01",
       "latin1",
       19,
       false},
      {"gen_noise_date",
       {S("2024-02-29 10:00:00"), I(0)},
       "2024-02-29 10:00:00",
       "latin1",
       19,
       true},
      {"pseudo_noise_date",
       {S("2024-02-29"), I(3), S("nokey")},
       std::nullopt,
       "latin1",
       19,
       false},
      {"pseudo_date_shift",
       {S("2024-02-29"), I(7), I(3), S("nokey")},
       std::nullopt,
       "latin1",
       19,
       false},
  };
  for (const Case &c : cases) {
    Call call(c.fn);
    ASSERT_FALSE(call.init(c.args)) << c.fn << ": " << call.message();
    EXPECT_TRUE(call.record().maybe_null) << c.fn;
    EXPECT_EQ(call.record().const_item, !c.varies) << c.fn;
    EXPECT_EQ(call.record().max_length, c.max_length) << c.fn;
    EXPECT_EQ(call.result_charset, c.charset) << c.fn;
    for (int row = 0; row < 2; ++row)
      EXPECT_EQ(call.row(c.args), c.want) << c.fn << " row " << row;
  }
  // The first letter of the name selects the case: the pseudo function takes a key name as a third
  // argument, stays constant and answers NULL for the unknown key; the random one with noise 0
  // returns -7 unchanged and is not constant.
  for (const char *fn : {"gen_noise", "pseudo_noise"}) {
    Call call(fn);
    std::vector<Arg> args = {I(-7), I(0)};
    if (fn[0] == 'p') args.push_back(S("nokey"));
    ASSERT_FALSE(call.init(args)) << fn << ": " << call.message();
    EXPECT_EQ(call.record().const_item, fn[0] != 'g') << fn;
    EXPECT_EQ(call.int_row(args),
              fn[0] == 'g' ? std::optional<long long>(-7) : std::nullopt)
        << fn;
    EXPECT_FALSE(call.last_error) << fn;
  }
}

// The number and types of arguments are known before any row, so these mistakes must be refused at
// init with a message and not turn into NULL rows.
TEST_F(Veilix, RandomFunctionsRefuseBadArgumentsAtInit) {
  struct Case {
    const char *fn;
    std::vector<Arg> args;
    std::string want;
  };
  const Case cases[] = {
      {"gen_rnd_ssn",
       {I(1)},
       "GEN_RND_SSN: Error: Function accepts no arguments"},
      {"gen_rnd_email",
       {I(1)},
       "GEN_RND_EMAIL: Error: Function accepts no arguments"},
      {"gen_rnd_us_phone",
       {S("x")},
       "GEN_RND_US_PHONE: Error: Function accepts no arguments"},
      {"gen_rnd_pan", {S("16")}, "GEN_RND_PAN: Error: Argument type mismatch"},
      {"gen_rnd_pan", {I(12), I(13)}, "GEN_RND_PAN: Error: Too many arguments"},
      {"gen_range", {I(1)}, "GEN_RANGE: Error: Missing required arguments"},
      {"gen_range", {I(1), S("2")}, "GEN_RANGE: Error: Argument type mismatch"},
      {"gen_range", {I(1), I(2), I(3)}, "GEN_RANGE: Error: Too many arguments"},
  };
  for (const Case &c : cases) {
    Call call(c.fn);
    ASSERT_TRUE(call.init(c.args)) << c.fn;
    EXPECT_EQ(call.message(), c.want);
  }
  Call declared("gen_rnd_email");
  ASSERT_FALSE(declared.init({}));
  EXPECT_EQ(declared.record().max_length, 25u);
}

/* Rows enough that a letter or digit missing from a position by chance has
 * a probability far below 1e-30. */
TEST_F(Veilix, GeneratedTextsHaveTheirFormatAndUseTheirWholeAlphabet) {
  Call email("gen_rnd_email"), phone("gen_rnd_us_phone"), ssn("gen_rnd_ssn");
  ASSERT_FALSE(email.init({}));
  ASSERT_FALSE(phone.init({}));
  ASSERT_FALSE(ssn.init({}));
  // One set per random position: 12 letters in an address (5 before the dot, 7 after) and 7 digits
  // in a phone number (3 before the second dash group, 4 after).
  std::vector<std::set<char>> letters(12), digits(7);
  std::set<int> areas, groups;
  const std::regex ssn_format("9[0-9]{2}-[0-6][0-9]-[0-9]{4}");
  for (int row = 0; row < 20000; ++row) {
    const std::string e = email.row({}).value();
    ASSERT_EQ(e.size(), 25u);
    ASSERT_EQ(e[5], '.');
    ASSERT_EQ(e.substr(13), "@example.com");
    for (int i = 0; i < 12; ++i) {
      // Steps over the dot at index 5: i = 4 reads e[4], i = 5 reads e[6], and i = 11 reads e[12],
      // the last letter before the "@".
      const char c = e[i < 5 ? i : i + 1];
      ASSERT_TRUE(c >= 'a' && c <= 'z') << e;
      letters[i].insert(c);
    }
    const std::string p = phone.row({}).value();
    ASSERT_EQ(p.size(), 14u);
    ASSERT_EQ(p.substr(0, 6), "1-555-");
    ASSERT_EQ(p[9], '-');
    const std::string random_digits = p.substr(6, 3) + p.substr(10, 4);
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(random_digits[i])));
      digits[i].insert(random_digits[i]);
    }
    const std::string s = ssn.row({}).value();
    ASSERT_TRUE(std::regex_match(s, ssn_format)) << s;
    areas.insert(std::stoi(s.substr(0, 3)));
    groups.insert(std::stoi(s.substr(4, 2)));
  }
  for (const auto &seen : letters) EXPECT_EQ(seen.size(), 26u);
  for (const auto &seen : digits) EXPECT_EQ(seen.size(), 10u);
  // Areas run from 900 to 999, which is 100 values, and groups from 00 to 69, which is 70. The row
  // count carries these checks: over 20000 rows a given area is missed with probability
  // 0.99^20000, about 1e-87. Far fewer rows would make them fail by chance.
  EXPECT_EQ(areas.size(), 100u);
  EXPECT_EQ(groups.size(), 70u);
}

TEST_F(Veilix, CardNumbersHaveTheirLengthALeadingNonZeroAndPassLuhn) {
  struct Case {
    std::vector<Arg> args;
    size_t length;
  };
  const Case cases[] = {{{}, 16}, {{I(12)}, 12}, {{I(16)}, 16}, {{I(19)}, 19}};
  for (const Case &c : cases) {
    Call call("gen_rnd_pan");
    ASSERT_FALSE(call.init(c.args));
    // The declared length is the longest card number allowed, 19, even when a constant argument
    // asks for 12.
    EXPECT_EQ(call.record().max_length, 19u);
    for (int row = 0; row < 2000; ++row) {
      const std::string pan = call.row(c.args).value();
      ASSERT_EQ(pan.size(), c.length);
      ASSERT_NE(pan[0], '0');
      ASSERT_TRUE(luhn_valid(pan)) << pan;
    }
  }
  // From a column, a length outside 12 to 19 can only give NULL for that row. The valid lengths
  // after it show that a NULL row does not spoil the call.
  Call column("gen_rnd_pan");
  ASSERT_FALSE(column.init({NULL_I()}, true));
  EXPECT_EQ(column.row({I(11)}), std::nullopt);
  EXPECT_EQ(column.row({I(20)}), std::nullopt);
  EXPECT_EQ(column.row({I(-1)}), std::nullopt);
  EXPECT_EQ(column.row({NULL_I()}), std::nullopt);
  EXPECT_EQ(column.row({I(13)})->size(), 13u);
  EXPECT_EQ(column.row({I(17)})->size(), 17u);
  EXPECT_FALSE(column.last_error);
}

TEST_F(Veilix, RangesHoldTheirBounds) {
  Call small("gen_range");
  ASSERT_FALSE(small.init({I(-3), I(3)}));
  EXPECT_FALSE(small.record().const_item);
  std::set<long long> seen;
  for (int row = 0; row < 2000; ++row) {
    const long long v = small.int_row({I(-3), I(3)}).value();
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  // Every value from -3 to 3 must turn up, so both bounds are inclusive. Missing one of the 7 in
  // 2000 rows has a chance of about 1e-133.
  EXPECT_EQ(seen.size(), 7u);

  Call full("gen_range");
  // The widest pair of bounds: from INT64_MIN to INT64_MAX there are 2^64 values, one more than a
  // 64-bit count can hold. Seeing both negative and non-negative results shows that the width did
  // not wrap into a narrow range.
  ASSERT_FALSE(full.init({I(INT64_MIN), I(INT64_MAX)}));
  bool low_half = false, high_half = false;
  for (int row = 0; row < 200; ++row) {
    const long long v = full.int_row({I(INT64_MIN), I(INT64_MAX)}).value();
    ASSERT_NE(v, INT64_MAX);
    (v < 0 ? low_half : high_half) = true;
  }
  EXPECT_TRUE(low_half && high_half);

  Call column("gen_range");
  ASSERT_FALSE(column.init({NULL_I(), NULL_I()}, true));
  // Equal bounds are a valid range of one value; reversed or NULL bounds give NULL. The first row
  // is asked again at the end to show that the NULL rows left nothing behind.
  EXPECT_EQ(column.int_row({I(5), I(5)}), 5);
  EXPECT_EQ(column.int_row({I(7), I(1)}), std::nullopt);
  EXPECT_EQ(column.int_row({NULL_I(), I(1)}), std::nullopt);
  EXPECT_EQ(column.int_row({I(5), I(5)}), 5);
  EXPECT_FALSE(column.last_error);
}

TEST_F(Veilix, CallsStartedTogetherDrawIndependentSequences) {
  for (const char *fn : {"gen_range", "gen_rnd_pan"}) {
    const std::vector<Arg> args = std::string(fn) == "gen_range"
                                      ? std::vector<Arg>{I(0), I(INT64_MAX - 1)}
                                      : std::vector<Arg>{};
    // Both calls are initialised before either gives a row, so generators seeded from something
    // like the clock alone could start out equal. Four values from very wide ranges make an
    // accidental match practically impossible.
    Call a(fn), b(fn);
    ASSERT_FALSE(a.init(args));
    ASSERT_FALSE(b.init(args));
    std::string seq_a, seq_b;
    for (int row = 0; row < 4; ++row) {
      if (std::string(fn) == "gen_range") {
        seq_a += std::to_string(a.int_row(args).value()) + ",";
        seq_b += std::to_string(b.int_row(args).value()) + ",";
      } else {
        seq_a += a.row(args).value();
        seq_b += b.row(args).value();
      }
    }
    EXPECT_NE(seq_a, seq_b) << fn;
  }
}

TEST_F(Veilix, SharedGeneratorsServeCallsOnManyThreads) {
  constexpr int THREADS = 4;
  // The threads add up their failures here and the total is judged after the join. They capture it
  // by reference, so it has to outlive them.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&bad] {
      // Each thread has its own Call objects, as separate host connections would; what they share
      // is the installed library behind them.
      Call ssn("gen_rnd_ssn"), phone("gen_rnd_us_phone"), mask("mask_ssn");
      if (ssn.init({}) || phone.init({}) || mask.init({NULL_S()}, true)) {
        ++bad;
        return;
      }
      for (int row = 0; row < 2000; ++row) {
        const auto s = ssn.row({});
        if (!s || s->size() != 11 || (*s)[0] != '9') ++bad;
        if (phone.row({}).value_or("").size() != 14) ++bad;
        if (mask.row({S("123-45-6789")}) != "XXX-XX-6789") ++bad;
      }
    });
  }
  // Has to come before the test body ends: destroying a joinable std::thread terminates the
  // process, and TearDown would uninstall the plug-in under calls still running.
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
