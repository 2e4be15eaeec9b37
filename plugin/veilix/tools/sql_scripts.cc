// Prints the SQL script that installs veilix and creates each of its
// loadable functions ("install"), or the one that drops them and uninstalls
// the plug-in ("uninstall"). The build runs it over the function table
// (function_list.h), so the scripts name exactly the functions the library
// exports. Deprecated aliases are left out: a fresh installation uses the
// current names.
#include <cstdio>
#include <cstring>

#include "function_list.h"

namespace {

struct Row {
  const char *name;
  const char *result;
};

#define VEILIX_SQL_FUNCTION(name, NAME, result, ...) {#name, #result},
#define VEILIX_SQL_ALIAS(old_name, new_name, result, state)
constexpr Row rows[] = {
    VEILIX_FUNCTIONS(VEILIX_SQL_FUNCTION, VEILIX_SQL_ALIAS)};

}  // namespace

int main(int argc, char **argv) {
  const bool install = argc == 2 && std::strcmp(argv[1], "install") == 0;
  if (!install && !(argc == 2 && std::strcmp(argv[1], "uninstall") == 0)) {
    std::fprintf(stderr, "usage: %s install|uninstall\n", argv[0]);
    return 2;
  }
  if (install) {
    std::printf(
        "-- Installs veilix and creates its loadable functions. Run it once:\n"
        "--   SOURCE 'veilix-install.sql';\n"
        "INSTALL PLUGIN veilix SONAME 'veilix.so';\n");
    for (const Row &r : rows)
      std::printf("CREATE FUNCTION %s RETURNS %s SONAME 'veilix.so';\n", r.name,
                  r.result);
  } else {
    std::printf(
        "-- Drops the loadable functions of veilix and uninstalls it:\n"
        "--   SOURCE 'veilix-uninstall.sql';\n");
    for (const Row &r : rows) std::printf("DROP FUNCTION %s;\n", r.name);
    std::printf("UNINSTALL PLUGIN veilix;\n");
  }
  return 0;
}
