/*
 * Splits two host-set strings at commas into name and path pairs and hands each pair to a loader
 * passed in as a callable, keys before dictionaries. A malformed entry is dropped during parsing
 * and a failed load is caught in the loop, so one mistake costs one entry. The parsed entries own
 * copies of their text.
 */
#include "startup_files.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "activity_log.h"

namespace veilix {
namespace {

/* The variables' values: host memory, set by the host before init. */
char *key_files = nullptr;
char *dictionary_files = nullptr;

sys_var_decl key_files_declaration = {
    QUARN_SYSVAR_STR,
    QUARN_SYSVAR_READONLY | QUARN_SYSVAR_MEMALLOC,
    "key_files",
    "Key files loaded when the plug-in starts: name=path,...",
    nullptr,
    nullptr,
    &key_files,
    nullptr,
    0,
    0,
    0,
    1};
sys_var_decl dictionary_files_declaration = {
    QUARN_SYSVAR_STR,
    QUARN_SYSVAR_READONLY | QUARN_SYSVAR_MEMALLOC,
    "dictionary_files",
    "Dictionary files loaded when the plug-in starts: name=path,...",
    nullptr,
    nullptr,
    &dictionary_files,
    nullptr,
    0,
    0,
    0,
    1};

// The result points into the caller's characters and is valid only as long as they are; blanks
// alone give an empty view.
std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Entry {
  std::string name, path;
};

/* The name=path entries of `list`; each malformed one is a warning. */
std::vector<Entry> entries_of(const char *variable, const char *list) {
  std::vector<Entry> entries;
  if (list == nullptr) return entries;
  std::string_view rest = list;
  while (!rest.empty()) {
    // From "a=/x, b=/y" the first item is "a=/x" and " b=/y" remains. Without a comma, npos makes
    // substr take all that is left, and the emptied rest ends the loop.
    std::size_t comma = rest.find(',');
    std::string_view item = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{}
                                           : rest.substr(comma + 1);
    // A doubled or trailing comma gives an empty item, which is passed over without a warning.
    if (item.empty()) continue;
    // Only the first '=' separates, so "k=/d/a=b" gives the name "k" and the path "/d/a=b".
    std::size_t eq = item.find('=');
    std::string_view name =
        eq == std::string_view::npos ? item : trimmed(item.substr(0, eq));
    std::string_view path = eq == std::string_view::npos
                                ? std::string_view{}
                                : trimmed(item.substr(eq + 1));
    if (name.empty() || path.empty()) {
      log_warning(std::string(variable) + ": the entry '" + std::string(item) +
                  "' is not name=path; it is skipped.");
      continue;
    }
    entries.push_back({std::string(name), std::string(path)});
  }
  return entries;
}

template <typename Load>
void load_each(const char *variable, const char *list, const char *kind,
               Load &&load) {
  for (const Entry &e : entries_of(variable, list)) {
    std::string why;
    try {
      // The path goes before the name, the reverse of their order in the entry. A false return and
      // a standard exception both reach the warning below.
      if (load(e.path, e.name, &why)) continue;
    } catch (const std::exception &error) {
      why = error.what();
    }
    log_warning(std::string(variable) + ": " + kind + " '" + e.name +
                "' from '" + e.path + "' not loaded: " + why);
  }
}

}  // namespace

sys_var_decl *system_variables[] = {&key_files_declaration,
                                    &dictionary_files_declaration, nullptr};

void load_startup_files() noexcept {
  // The function is noexcept, so an exception that got out would terminate the process.
  try {
    load_each("veilix_key_files", key_files, "key", load_key);
    load_each("veilix_dictionary_files", dictionary_files, "dictionary",
              load_dictionary);
  } catch (...) {
    // Out of memory while writing a warning: the plug-in starts anyway.
  }
}

}  // namespace veilix
