// dirgate.so (which needs the host's symbols to load, so is only read here;
// the host loads it in the login suites) shows the host exactly the symbols it
// needs: the declaration exports, the two service pointers and the three of
// dirgate_check. A stray export (or a missing one) fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

/* The defined dynamic symbols of dirgate.so, as nm lists them. */
std::set<std::string> exported_symbols() {
  std::set<std::string> got;
  FILE *nm = popen("nm -D --defined-only " DIRGATE_SO, "r");
  EXPECT_NE(nm, nullptr);
  if (nm == nullptr) return got;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[400];
    // "0000000000012345 T name"
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) got.insert(name);
  }
  EXPECT_EQ(pclose(nm), 0) << "nm must be installed";
  return got;
}

TEST(Dirgate_exports, ExactlyTheSymbolsTheHostResolves) {
  const std::set<std::string> want = {"_quarn_plugin_declarations_",
                                      "_quarn_plugin_interface_version_",
                                      "_quarn_sizeof_struct_st_plugin_",
                                      "plugin_registry_service",
                                      "quarn_malloc_service",
                                      "dirgate_check",
                                      "dirgate_check_init",
                                      "dirgate_check_deinit"};
  EXPECT_EQ(exported_symbols(), want);
}

}  // namespace
