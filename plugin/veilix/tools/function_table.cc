// Prints what the build makes of veilix's function table (FUNCTION_TABLE in
// function_list.h), one file per run:
//   install         the SQL script that installs veilix and creates each of
//                   its loadable functions
//   uninstall       the one that drops them and uninstalls the plug-in
//   exports         the symbols the library exports, one a line
//   version-script  the same as the linker's version script (every other
//                   symbol stays local)
//   functions       one line per function for the tests that drive the
//                   library: name, STRING or INTEGER, "deinit" or
//                   "no-deinit", and the function whose message prefix it
//                   uses (itself, or an alias's new name)
// The scripts leave deprecated aliases out: a fresh installation uses the
// current names.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "function_list.h"

namespace {

using veilix::Function_entry;
using veilix::FUNCTION_TABLE;

/* The host's symbols of the plug-in interface, then NAME, NAME_init and
 * (for a function that keeps a call state) NAME_deinit of each row. */
std::vector<std::string> exported_symbols() {
  std::vector<std::string> symbols = {
      "_quarn_plugin_interface_version_", "_quarn_sizeof_struct_st_plugin_",
      "_quarn_plugin_declarations_", "plugin_registry_service"};
  for (const Function_entry &f : FUNCTION_TABLE) {
    const std::string name(f.name);
    symbols.push_back(name);
    symbols.push_back(name + "_init");
    if (veilix::has_deinit(f.state)) symbols.push_back(name + "_deinit");
  }
  return symbols;
}

const char *result_type(const Function_entry &f) {
  return f.result == veilix::Result_type::INTEGER ? "INTEGER" : "STRING";
}

}  // namespace

int main(int argc, char **argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "install") {
    std::printf(
        "-- Installs veilix and creates its loadable functions. Run it once:\n"
        "--   SOURCE 'veilix-install.sql';\n"
        "INSTALL PLUGIN veilix SONAME 'veilix.so';\n");
    for (const Function_entry &f : FUNCTION_TABLE)
      if (f.alias_of.empty())
        std::printf("CREATE FUNCTION %s RETURNS %s SONAME 'veilix.so';\n",
                    std::string(f.name).c_str(), result_type(f));
  } else if (what == "uninstall") {
    std::printf(
        "-- Drops the loadable functions of veilix and uninstalls it:\n"
        "--   SOURCE 'veilix-uninstall.sql';\n");
    for (const Function_entry &f : FUNCTION_TABLE)
      if (f.alias_of.empty())
        std::printf("DROP FUNCTION %s;\n", std::string(f.name).c_str());
    std::printf("UNINSTALL PLUGIN veilix;\n");
  } else if (what == "exports") {
    for (const std::string &symbol : exported_symbols())
      std::printf("%s\n", symbol.c_str());
  } else if (what == "version-script") {
    std::printf("{\n  global:\n");
    for (const std::string &symbol : exported_symbols())
      std::printf("    %s;\n", symbol.c_str());
    std::printf("  local: *;\n};\n");
  } else if (what == "functions") {
    for (const Function_entry &f : FUNCTION_TABLE)
      std::printf(
          "%s %s %s %s\n", std::string(f.name).c_str(), result_type(f),
          veilix::has_deinit(f.state) ? "deinit" : "no-deinit",
          std::string(f.alias_of.empty() ? f.name : f.alias_of).c_str());
  } else {
    std::fprintf(stderr,
                 "usage: %s install|uninstall|exports|version-script|"
                 "functions\n",
                 argv[0]);
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
