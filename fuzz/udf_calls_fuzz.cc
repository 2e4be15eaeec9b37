/* Fuzzes every loadable function of veilix.so as the host calls it: the
 * library is loaded and installed once, then each input makes a few calls
 * (NAME_init, some rows, NAME_deinit) with arbitrary argument counts, types,
 * character sets, NULLs, lengths and constant-ness.
 *
 * Input, read front to back (bytes past the end read as zero):
 *   flags       bit 0: run with the plug-in uninstalled; bit 1: the caller
 *               lacks SUPER
 *   then up to four calls, each:
 *     function  index into the function list (modulo its size)
 *     arg count modulo 6
 *     rows      modulo 5
 *     per argument one byte: bits 0-1 type (modulo 3: string, real,
 *               integer), bit 2 constant, bits 3-4 character set
 *     the value of every constant argument, then per row the value of every
 *     other argument. A value starts with a byte k; k = 255 is NULL.
 *     string: length k (k = 254: 254 plus the next byte), then the bytes;
 *     integer: k - 16 (k = 254: the next eight bytes); real: eight bytes.
 *
 * String values live in buffers of exactly their length (no terminator), and
 * the message and result buffers are canary-filled heap blocks of the host's
 * sizes, so the sanitizers see any access past them. Checked besides:
 *  - a refused init writes a terminated message that starts with the
 *    function's prefix and leaves no per-call state;
 *  - an accepted string function declares its result's character set;
 *  - a row that is neither NULL nor an error returns bytes whose length was
 *    set, that are readable, that fit the host's buffer when they are in it,
 *    and that fit the maximum length the function declared.
 * Paths given to gen_dictionary_load are mapped to files in a folder of the
 * target's own, and every dictionary an input loads is dropped at its end,
 * so that inputs neither read other files nor depend on each other. The
 * same holds for gen_key_load and gen_key_replace and their key files (a good
 * one, one that others may read, a short one, a missing one); each installed
 * input starts with the good key loaded as "k", and no warning may show the
 * key's digits.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../plugin/veilix/function_list.h"
#include "check.h"
#include "host/plugin.h"
#include "host/udf.h"
#include "udf_host.h"

namespace {

struct Function {
  const char *name;
  bool returns_integer;
  const char *prefix_name;  // whose upper-case name starts its messages
  udf_init_fn init = nullptr;
  udf_string_fn string_row = nullptr;
  udf_int_fn int_row = nullptr;
  udf_deinit_fn deinit = nullptr;
};

// Every row of veilix's function table, in its order; an alias's messages
// start with its new name's prefix. The table's names are literals, so
// their data are zero-terminated.
std::vector<Function> table_functions() {
  std::vector<Function> functions;
  for (const veilix::Function_entry &f : veilix::FUNCTION_TABLE)
    functions.push_back(
        {f.name.data(), f.result == veilix::Result_type::INTEGER,
         f.alias_of.empty() ? f.name.data() : f.alias_of.data()});
  return functions;
}
std::vector<Function> g_functions = table_functions();
const Function *g_load = nullptr;
const Function *g_drop = nullptr;
const Function *g_key_load = nullptr;
const Function *g_key_replace = nullptr;
const Function *g_key_drop = nullptr;

st_plugin *g_plugin = nullptr;
std::string g_dir;
const char *const k_files[] = {"terms", "one_term", "empty", "missing"};
const char *const k_key_files[] = {"key", "key_open", "key_short",
                                   "key_missing"};
const char k_key_hex[] =
    "3c1f0e9d8b7a69584736251403f2e1d0c0b1a29384756a7b8c9dafbecfd0e1f2";
const char *const k_charsets[] = {"utf8mb4", "latin1", "binary"};

constexpr unsigned long k_default_max_length = 255;
constexpr unsigned long k_unset_length = 0xDEADBEEFul;
constexpr char k_canary = static_cast<char>(0xA5);

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool at_end() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  void bytes(void *out, size_t n) {
    auto *o = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < n; ++i) o[i] = byte();
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// One argument value as the host holds it: a block of exactly its length.
struct Value {
  std::unique_ptr<char[]> bytes;  // null for SQL NULL
  unsigned long length = 0;
};

Value read_value(Reader &in, int type) {
  Value v;
  const uint8_t k = in.byte();
  if (k == 255) return v;
  if (type == QUARN_STRING_RESULT) {
    v.length = k == 254 ? 254u + in.byte() : k;
    v.bytes.reset(new char[v.length]);
    in.bytes(v.bytes.get(), v.length);
  } else if (type == QUARN_INT_RESULT) {
    long long n = static_cast<long long>(k) - 16;
    if (k == 254) in.bytes(&n, sizeof n);
    v.length = sizeof n;
    v.bytes.reset(new char[sizeof n]);
    std::memcpy(v.bytes.get(), &n, sizeof n);
  } else {
    double d = 0;
    in.bytes(&d, sizeof d);
    v.length = sizeof d;
    v.bytes.reset(new char[sizeof d]);
    std::memcpy(v.bytes.get(), &d, sizeof d);
  }
  return v;
}

Value text_value(const std::string &text) {
  Value v;
  v.length = text.size();
  v.bytes.reset(new char[text.size()]);
  std::memcpy(v.bytes.get(), text.data(), text.size());
  return v;
}

std::string text_of(const Value &v) {
  return v.bytes ? std::string(v.bytes.get(), v.length) : std::string();
}

// Whether argument 1 of `f` is a file path and argument 2 a name it loads.
bool loads_file(const Function &f) {
  return &f == g_load || &f == g_key_load || &f == g_key_replace;
}

// Keeps a path argument of `f` inside the target's folder.
void confine_path(const Function &f, Value &v) {
  if (!v.bytes || v.length == 0) return;
  const auto pick = static_cast<unsigned char>(v.bytes[0]) % 4;
  v = text_value(g_dir + "/" + (&f == g_load ? k_files : k_key_files)[pick]);
}

std::string upper(const char *name) {
  std::string s(name);
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One call site: the host's records for it and the values they point at.
struct Call {
  std::vector<quarn_arg_type> types;
  std::vector<bool> constant;
  std::vector<Value> values;
  std::vector<char *> pointers;
  std::vector<unsigned long> lengths;
  std::vector<char> maybe_null;
  udf_host::Argument_attributes attributes;
  udf_host::Result_attributes result_attributes;
  udf_args args{};
  udf_init initid{};

  void point() {
    for (size_t i = 0; i < values.size(); ++i) {
      pointers[i] = values[i].bytes.get();
      lengths[i] = values[i].length;
    }
    args.arg_count = static_cast<unsigned int>(values.size());
    args.arg_type = types.data();
    args.args = pointers.data();
    args.lengths = lengths.data();
    args.maybe_null = maybe_null.data();
    args.extension = &attributes;
  }
};

void run_rows(const Function &f, Call &call, Reader &in, int rows,
              std::vector<std::string> &loaded) {
  const bool declared_max = call.initid.max_length != k_default_max_length;
  for (int row = 0; row < rows; ++row) {
    for (size_t i = 0; i < call.values.size(); ++i) {
      if (call.constant[i]) continue;
      call.values[i] = read_value(in, call.types[i]);
      if (loads_file(f) && i == 0) confine_path(f, call.values[i]);
    }
    if (loads_file(f) && call.values.size() >= 2)
      loaded.push_back(text_of(call.values[1]));
    call.point();

    unsigned char is_null = 0, error = 0;
    if (f.returns_integer) {
      f.int_row(&call.initid, &call.args, &is_null, &error);
      continue;
    }
    std::unique_ptr<char[]> result(new char[QUARN_UDF_RESULT_BUFFER_SIZE]);
    std::memset(result.get(), k_canary, QUARN_UDF_RESULT_BUFFER_SIZE);
    unsigned long length = k_unset_length;
    char *bytes = f.string_row(&call.initid, &call.args, result.get(), &length,
                               &is_null, &error);
    if (is_null || error) continue;
    FUZZ_CHECK(bytes != nullptr);
    FUZZ_CHECK(length != k_unset_length);
    if (bytes >= result.get() &&
        bytes < result.get() + QUARN_UDF_RESULT_BUFFER_SIZE)
      FUZZ_CHECK(length <=
                 static_cast<unsigned long>(
                     result.get() + QUARN_UDF_RESULT_BUFFER_SIZE - bytes));
    if (declared_max) FUZZ_CHECK(length <= call.initid.max_length);
    // Reading every byte lets the sanitizers judge the memory handed back.
    std::string copy(bytes, length);
    FUZZ_CHECK(copy.size() == length);
  }
}

void run_call(const Function &f, Reader &in, std::vector<std::string> &loaded) {
  Call call;
  const size_t count = in.byte() % 6;
  const int rows = in.byte() % 5;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t shape = in.byte();
    call.types.push_back(static_cast<quarn_arg_type>((shape & 3) % 3));
    call.constant.push_back((shape & 4) != 0);
    call.attributes.charsets.push_back(k_charsets[((shape >> 3) & 3) % 3]);
    call.maybe_null.push_back(1);
  }
  call.values.resize(count);
  call.pointers.resize(count);
  call.lengths.resize(count);
  bool all_constant = true;
  for (size_t i = 0; i < count; ++i) {
    if (!call.constant[i]) {
      all_constant = false;
      continue;
    }
    call.values[i] = read_value(in, call.types[i]);
    if (loads_file(f) && i == 0) confine_path(f, call.values[i]);
  }
  call.point();
  call.initid.maybe_null = true;
  call.initid.max_length = k_default_max_length;
  call.initid.ptr = nullptr;
  call.initid.const_item = all_constant;
  call.initid.extension = &call.result_attributes;

  std::unique_ptr<char[]> message(new char[QUARN_UDF_MESSAGE_SIZE]);
  std::memset(message.get(), k_canary, QUARN_UDF_MESSAGE_SIZE);
  if (f.init(&call.initid, &call.args, message.get())) {
    const void *end = std::memchr(message.get(), '\0', QUARN_UDF_MESSAGE_SIZE);
    FUZZ_CHECK(end != nullptr);
    const std::string prefix = upper(f.prefix_name) + ": Error: ";
    FUZZ_CHECK(std::strncmp(message.get(), prefix.c_str(), prefix.size()) == 0);
    FUZZ_CHECK(call.initid.ptr == nullptr);
    return;
  }
  if (!f.returns_integer) FUZZ_CHECK(!call.result_attributes.charset.empty());
  run_rows(f, call, in, rows, loaded);
  if (f.deinit != nullptr) f.deinit(&call.initid);
}

// Calls `f` on constant texts for one row, as an administrator would: to
// drop a dictionary or a key, or to load a key.
void administer(const Function *f, const std::vector<std::string> &texts) {
  if (f == nullptr) return;
  Call call;
  for (const std::string &text : texts) {
    call.types.push_back(QUARN_STRING_RESULT);
    call.constant.push_back(true);
    call.attributes.charsets.push_back("utf8mb4");
    call.maybe_null.push_back(1);
    call.values.push_back(text_value(text));
  }
  call.pointers.resize(texts.size());
  call.lengths.resize(texts.size());
  call.point();
  call.initid.max_length = k_default_max_length;
  call.initid.extension = &call.result_attributes;
  char message[QUARN_UDF_MESSAGE_SIZE];
  if (f->init(&call.initid, &call.args, message)) return;
  char result[QUARN_UDF_RESULT_BUFFER_SIZE];
  unsigned long length = 0;
  unsigned char is_null = 0, error = 0;
  f->string_row(&call.initid, &call.args, result, &length, &is_null, &error);
  if (f->deinit != nullptr) f->deinit(&call.initid);
}

void write_file(const std::string &name, const std::string &content) {
  std::ofstream out(g_dir + "/" + name, std::ios::binary);
  out << content;
}

void remove_folder() {
  for (const char *f : k_files) unlink((g_dir + "/" + f).c_str());
  for (const char *f : k_key_files) unlink((g_dir + "/" + f).c_str());
  rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-udf-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  g_dir = pattern;
  std::atexit(remove_folder);
  write_file("terms", "alpha\nbeta\r\ngamma\n4111111111111111\n");
  write_file("one_term", "only");
  write_file("empty", "\n\n");
  write_file("key", std::string(k_key_hex) + "\n");
  write_file("key_open", std::string(k_key_hex) + "\n");
  write_file("key_short", std::string(k_key_hex, 62) + "\n");
  FUZZ_CHECK(chmod((g_dir + "/key").c_str(), 0600) == 0);
  FUZZ_CHECK(chmod((g_dir + "/key_open").c_str(), 0644) == 0);
  FUZZ_CHECK(chmod((g_dir + "/key_short").c_str(), 0600) == 0);

  // Loaded once and never unloaded, so reports keep their symbols.
  void *library = dlopen(QUARN_VEILIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", QUARN_VEILIX_LIBRARY,
                 dlerror());
    std::abort();
  }
  auto **registry = static_cast<registry_bootstrap_service **>(
      dlsym(library, "plugin_registry_service"));
  g_plugin = static_cast<st_plugin *>(dlsym(library, QUARN_SYM_DECLARATIONS));
  FUZZ_CHECK(registry != nullptr && g_plugin != nullptr);
  *registry = udf_host::bootstrap();
  FUZZ_CHECK(g_plugin->init(g_plugin) == 0);

  std::vector<Function> present;
  for (Function f : g_functions) {
    const std::string name = f.name;
    f.init =
        reinterpret_cast<udf_init_fn>(dlsym(library, (name + "_init").c_str()));
    void *row = dlsym(library, f.name);
    f.deinit = reinterpret_cast<udf_deinit_fn>(
        dlsym(library, (name + "_deinit").c_str()));
    if (f.init == nullptr || row == nullptr) continue;  // not built
    if (f.returns_integer)
      f.int_row = reinterpret_cast<udf_int_fn>(row);
    else
      f.string_row = reinterpret_cast<udf_string_fn>(row);
    present.push_back(f);
  }
  FUZZ_CHECK(!present.empty());
  g_functions = present;
  for (const Function &f : g_functions) {
    if (std::strcmp(f.name, "gen_dictionary_load") == 0) g_load = &f;
    if (std::strcmp(f.name, "gen_dictionary_drop") == 0) g_drop = &f;
    if (std::strcmp(f.name, "gen_key_load") == 0) g_key_load = &f;
    if (std::strcmp(f.name, "gen_key_replace") == 0) g_key_replace = &f;
    if (std::strcmp(f.name, "gen_key_drop") == 0) g_key_drop = &f;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  const uint8_t flags = in.byte();
  const bool uninstalled = (flags & 1) != 0;
  if (uninstalled) g_plugin->deinit(g_plugin);
  if (!uninstalled) administer(g_key_load, {g_dir + "/key", "k"});
  udf_host::set_super((flags & 2) == 0);

  std::vector<std::string> loaded;
  for (int i = 0; i < 4 && !in.at_end(); ++i)
    run_call(g_functions[in.byte() % g_functions.size()], in, loaded);

  udf_host::set_super(true);
  if (uninstalled) {
    FUZZ_CHECK(udf_host::outstanding_handles() == 0);
    FUZZ_CHECK(g_plugin->init(g_plugin) == 0);
  }
  // `loaded` holds dictionary and key names alike; dropping a name of the
  // other kind changes nothing.
  for (const std::string &name : loaded) {
    administer(g_drop, {name});
    administer(g_key_drop, {name});
  }
  administer(g_key_drop, {"k"});
  // A warning may name what the input gave, but never the key's digits.
  const std::vector<std::string> warnings = udf_host::take_warnings();
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::string_view digits(k_key_hex, 16);
  if (input.find(digits) == std::string_view::npos)
    for (const std::string &w : warnings)
      FUZZ_CHECK(w.find(digits) == std::string::npos);
  return 0;
}
