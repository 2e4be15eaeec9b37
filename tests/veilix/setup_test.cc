// Setting veilix up: the install and uninstall scripts made from the function
// table, the start-up variables that load keys and dictionaries when the
// plug-in starts, and the error-log line of each load, replace and drop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/temp_dir.h"
#include "host/host.h"
#include "host/log.h"

namespace {

// Checks the set-up of the plug-in from two sides. The first test compares the functions named in
// the two SQL scripts with the library's export list, then runs the scripts in a separate host
// process. The second starts a host inside the test with start-up options that name good, bad and
// missing files, and follows the loads, a replace and the drops through the error log. That log is
// read by position, so the order of the statements decides which line is expected where.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened yields an empty string, not an error. The assertions on the
  // parsed lists below catch that case.
  text << in.rdbuf();
  return text.str();
}

/* The names of `CREATE FUNCTION name` (or `DROP FUNCTION name`) lines. */
std::set<std::string> functions_named(const std::string &script,
                                      const std::string &verb) {
  std::set<std::string> names;
  std::istringstream lines(script);
  std::string line;
  const std::string start = verb + " FUNCTION ";
  while (std::getline(lines, line))
    if (line.rfind(start, 0) == 0) {
      // The name ends at the first space or semicolon, so it must come directly after the verb and
      // FUNCTION: a line with IF EXISTS would yield "IF". Only lines that begin with the
      // statement, in the same letter case, are counted.
      std::string rest = line.substr(start.size());
      names.insert(rest.substr(0, rest.find_first_of(" ;")));
    }
  return names;
}

TEST(VeilixSetup, TheScriptsCreateAndDropEveryExportedFunction) {
  const std::string install = read_file(VEILIX_SQL_DIR "/veilix-install.sql");
  const std::string uninstall =
      read_file(VEILIX_SQL_DIR "/veilix-uninstall.sql");
  // Every loadable function the library exports, but the deprecated
  // aliases (in the function list, an alias uses another's messages).
  std::set<std::string> aliases;
  std::istringstream functions(read_file(VEILIX_FUNCTIONS_FILE));
  // Each entry is four words separated by white space. A function whose fourth word is not its own
  // name counts as an alias.
  for (std::string name, result, deinit, prefix_name;
       functions >> name >> result >> deinit >> prefix_name;)
    if (prefix_name != name) aliases.insert(name);
  // Guards the parsing: if the list were empty or its columns had moved, aliases would wrongly be
  // demanded of the scripts.
  ASSERT_TRUE(aliases.contains("gen_blacklist"));
  std::set<std::string> exported;
  std::istringstream exports(read_file(VEILIX_EXPORTS_FILE));
  for (std::string name; std::getline(exports, name);) {
    // A loadable function also exports companions such as gen_range_init, which take no CREATE
    // FUNCTION of their own. They are dropped here, as are names with a leading underscore and the
    // registry service.
    bool part = name.ends_with("_init") || name.ends_with("_deinit") ||
                name.front() == '_' || name == "plugin_registry_service";
    if (!part && !aliases.contains(name)) exported.insert(name);
  }
  // Two empty sets would compare equal, so an unreadable export list must stop the test here.
  ASSERT_FALSE(exported.empty());
  // Comparing whole sets catches both a function that a script forgets and one that it names but
  // the library does not export.
  EXPECT_EQ(functions_named(install, "CREATE"), exported);
  EXPECT_EQ(functions_named(uninstall, "DROP"), exported);

  // Sourced by quarn-host: install, use, uninstall, and install again.
  const std::string statements =
      "SOURCE '" VEILIX_SQL_DIR
      "/veilix-install.sql'; "
      "SELECT mask_pan('4111111111111111'), gen_range(3, 3); "
      "SOURCE '" VEILIX_SQL_DIR
      "/veilix-uninstall.sql'; "
      "SOURCE '" VEILIX_SQL_DIR "/veilix-install.sql'; SHOW PLUGINS";
  // The statements pass through the shell inside double quotes, so they may use only single quotes
  // themselves. Error output joins the captured text, while the log goes to /dev/null to keep its
  // lines out of the comparison.
  const std::string command =
      std::string(QUARN_HOST_BIN) +
      " --batch --skip-column-names --plugin-dir=" + QUARN_PLUGIN_DIR +
      " --log-error=/dev/null -e \"" + statements + "\" 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reads to the end of the output before pclose() waits for the process, which could otherwise
  // block on a full pipe.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Only the SELECT and SHOW PLUGINS print rows, so any additional output fails the test. The
  // plug-in row comes from the second install and shows that uninstalling left nothing in its way.
  EXPECT_EQ(out,
            "XXXXXXXXXXXX1111\t3\n"
            "veilix\tACTIVE\tDAEMON\tveilix.so\t1.0\n")
      << out;
}

class VeilixStartupFiles : public ::testing::Test {
 protected:
  // Writes a key file that only its owner can read or write. The test below makes one with mode
  // 0644 and expects it to be refused.
  std::string key_file(const std::string &name, const std::string &hex) {
    std::string path = dir_.write(name, hex + "\n");
    chmod(path.c_str(), 0600);
    return path;
  }
  std::string one(quarn::Host &host, const std::string &sql) {
    quarn::Result_set r = host.query(sql);
    // A statement without rows and a NULL value give two different marker texts, so a failed
    // comparison shows which of them occurred.
    if (r.rows.empty() || r.rows[0].empty()) return "<no row>";
    return r.rows[0][0].value_or("NULL");
  }
  /* The texts of veilix's error-log lines of `priority`. */
  static std::vector<std::string> lines(quarn::Host &host, int priority) {
    // Keeps the order of the log, which lets the test address lines by index.
    std::vector<std::string> texts;
    for (const quarn::Log_entry &e : host.error_log())
      if (e.component == "plugin:veilix" && e.priority == priority)
        texts.push_back(e.text);
    return texts;
  }

  Temp_dir dir_;
};

TEST_F(VeilixStartupFiles, LoadWhatTheyNameAndWarnOfTheRest) {
  const std::string hex =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string key = key_file("k.key", hex);
  const std::string loose = dir_.write("loose.key", hex + "\n");
  chmod(loose.c_str(), 0644);
  const std::string names = dir_.write("names.txt", "alpha\nbeta\ngamma\n");
  const std::string missing = dir_.path() + "/missing.txt";

  quarn::Host_options options;
  options.plugin_dir = QUARN_PLUGIN_DIR;
  // Entries are separated by commas, and spaces around names and paths are ignored. One entry
  // loads, one has a file with too wide a mode and one lacks its path; a bad entry must not keep
  // the good one from loading.
  options.startup_options["veilix_key_files"] =
      " main = " + key + ", loose=" + loose + ", no-path=";
  options.startup_options["veilix_dictionary_files"] =
      "names=" + names + ",gone=" + missing;
  // The options have to be complete before this line, since the host takes them at construction.
  quarn::Host host(options);
  host.query(
      "INSTALL PLUGIN veilix SONAME 'veilix.so'; "
      "CREATE FUNCTION gen_key_list RETURNS STRING SONAME 'veilix.so'; "
      "CREATE FUNCTION gen_key_replace RETURNS STRING SONAME 'veilix.so'; "
      "CREATE FUNCTION gen_key_drop RETURNS STRING SONAME 'veilix.so'; "
      "CREATE FUNCTION gen_dictionary_list RETURNS STRING SONAME 'veilix.so'; "
      "CREATE FUNCTION gen_dictionary_drop RETURNS STRING SONAME 'veilix.so'");

  // The plug-in started with what loaded.
  const std::string listed = one(host, "SELECT gen_key_list()");
  ASSERT_EQ(listed.rfind("main:", 0), 0u) << listed;
  const std::string check = listed.substr(5);
  // The rest of the list is exactly eight characters, the check value, which also shows that no
  // second key was listed.
  EXPECT_EQ(check.size(), 8u);
  EXPECT_EQ(one(host, "SELECT gen_dictionary_list()"), "names:3");

  const std::vector<std::string> warnings = lines(host, QUARN_LOG_PRIO_WARNING);
  // The malformed entry is reported first although it stands last in its variable, and the
  // dictionary warning follows those for keys.
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0],
            "veilix_key_files: the entry 'no-path=' is not name=path; it is "
            "skipped.");
  EXPECT_NE(warnings[1].find("veilix_key_files: key 'loose' from '" + loose +
                             "' not loaded: "),
            std::string::npos)
      << warnings[1];
  EXPECT_NE(warnings[2].find("veilix_dictionary_files: dictionary 'gone' "
                             "from '" +
                             missing + "' not loaded: "),
            std::string::npos)
      << warnings[2];

  // Each change of what veilix holds is one information line.
  EXPECT_EQ(one(host, "SELECT gen_key_replace('" + key + "', 'main')"),
            "Key replace success");
  EXPECT_EQ(one(host, "SELECT gen_key_drop('main')"), "Key removed");
  EXPECT_EQ(one(host, "SELECT gen_dictionary_drop('names')"),
            "Dictionary removed");
  const std::vector<std::string> info = lines(host, QUARN_LOG_PRIO_INFORMATION);
  // Two lines come from the start-up loads and three from the replace and the two drops. The reads
  // through the list functions add none.
  ASSERT_EQ(info.size(), 5u) << ::testing::PrintToString(info);
  EXPECT_EQ(info[0], "Key 'main' loaded (check value " + check + ") from '" +
                         key + "'.");
  // The time taken differs from run to run, so only the text before it and the unit after it are
  // compared.
  EXPECT_EQ(info[1].rfind(
                "Dictionary 'names' loaded from '" + names + "': 3 terms, ", 0),
            0u)
      << info[1];
  EXPECT_TRUE(info[1].ends_with(" s.")) << info[1];
  // The check value is the same as at loading, because the key was replaced from the same file.
  EXPECT_EQ(info[2], "Key 'main' replaced (check value " + check + ") from '" +
                         key + "'.");
  EXPECT_EQ(info[3], "Key 'main' dropped (check value " + check + ").");
  EXPECT_EQ(info[4].rfind("Dictionary 'names' dropped: 3 terms, ", 0), 0u)
      << info[4];
  // Never a byte of the key: eight of its hex digits would already be many.
  for (const quarn::Log_entry &e : host.error_log())
    for (size_t at = 0; at + 8 <= hex.size(); at += 8)
      EXPECT_EQ(e.text.find(hex.substr(at, 8)), std::string::npos) << e.text;

  // Read-only at run time.
  bool refused = false;
  // The attempt is made through execute(), whose results carry a success flag for each statement,
  // so the refusal can be tested as a value.
  for (const quarn::Statement_result &r :
       host.execute("SET GLOBAL veilix_key_files = 'x=/y'"))
    refused = refused || !r.ok;
  EXPECT_TRUE(refused);
}

}  // namespace
