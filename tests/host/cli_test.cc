// quarn-host end to end: batch output, error lines and the exit status.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. The error-log
// test relies on this: when the options name no log file, the search in slurp(file) simply finds
// nothing.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The status is the program's exit code, or -1 when there is none: the temporary folder could not
// be made, or the command did not exit normally. In that first case err says so, which is why many
// checks print it on failure.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs quarn-host (or `program`) with `arguments` (already shell-quoted).
// HOME is an empty temporary folder unless `environment` ("NAME=value ...")
// sets it: no user option file of the machine is read.
Outcome run(const std::string &arguments, const std::string &environment = "",
            const char *program = QUARN_HOST_BIN) {
  char dir_template[] = "/tmp/quarn_host_cli_XXXXXX";
  if (mkdtemp(dir_template) == nullptr)
    return Outcome{-1, "", "mkdtemp failed"};
  std::string dir = dir_template;
  // The shell applies the assignments from left to right, so a HOME in `environment` comes after
  // this one and wins. The shell also expands `arguments`, hence the need for quoting by the
  // caller.
  std::string command = "HOME=" + dir + " " + environment + " " + program +
                        " " + arguments + " >" + dir + "/out 2>" + dir + "/err";
  // std::system returns a wait status, not an exit code: WIFEXITED has to be asked before
  // WEXITSTATUS means anything.
  int raw = std::system(command.c_str());
  // Both files are read into the result before they are removed, and they are removed before the
  // folder, since rmdir only takes an empty one.
  Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/out"),
            slurp(dir + "/err")};
  std::remove((dir + "/out").c_str());
  std::remove((dir + "/err").c_str());
  rmdir(dir.c_str());
  return r;
}

TEST(Quarn_host_command, batch_output_error_lines_and_exit_status) {
  // Eight statements go in as one -e argument, and the numbers in the error lines count them from
  // 1: the SHOW is statement 4, nosuch(1) is 6 and SELEC is 8. The C++ "\\t" reaches the program
  // as a backslash and a t, because the shell keeps a backslash before a t inside double quotes.
  Outcome r =
      run("--batch --set host_sample_level=4 -e \""
          "INSTALL PLUGIN host_sample SONAME 'host_sample.so';"
          "CREATE FUNCTION sample_echo RETURNS STRING SONAME 'host_sample.so';"
          "CREATE FUNCTION sample_add RETURNS INTEGER SONAME 'host_sample.so';"
          "SHOW VARIABLES LIKE 'host_sample_lev%';"
          "SELECT sample_add(n, 1), sample_echo(n), sample_echo('x') FROM "
          "SEQUENCE(2);"
          "SELECT nosuch(1);"
          "SELECT 'a\\tb', NULL;"
          "SELEC 1;\"");
  // A failed statement does not stop the batch: the output of statement 7 and the error of
  // statement 8 both follow the failure of statement 6. The exit status still reports it.
  EXPECT_EQ(r.status, 1);
  // SEQUENCE(2) yields n = 1 and n = 2, so sample_add(n, 1) gives 2 and 3 beside the echoed 1 and
  // 2. The headings are the expressions as typed, quotes included. The last value is printed as
  // backslash and t, not as a raw tab, which would read as a column separator.
  EXPECT_EQ(r.out,
            "Variable_name\tValue\n"
            "host_sample_level\t4\n"
            "sample_add(n, 1)\tsample_echo(n)\tsample_echo('x')\n"
            "2\t1\tx\n"
            "3\t2\tx\n"
            "'a\\tb'\tNULL\n"
            "a\\tb\tNULL\n");
  // Without a --log-error option the error log shares standard error with
  // the statements' error lines, in the order they were written.
  const std::string installed =
      "[INFO] [0] [host] Plug-in 'host_sample' installed from ";
  // The leading newline makes the message begin a line of its own. error8 has none because it is
  // joined to the newline that ends error6, so the check also proves that nothing is written
  // between the two.
  const std::string error6 =
      "\nERROR at statement 6: Unknown function 'nosuch'\n";
  const std::string error8 =
      "ERROR at statement 8: Syntax error: expected a statement "
      "(INSTALL, UNINSTALL, SHOW, "
      "CREATE, DROP, SELECT, SET, LOGIN, GRANT or REVOKE) at offset 0 "
      "near 'SELEC'\n";
  // The match stops at the quote that opens the library's path, so the test does not depend on
  // where the library lies.
  EXPECT_THAT(r.err, HasSubstr(installed + "'"));
  EXPECT_THAT(r.err, HasSubstr(error6 + error8));
  // This relies on the checks above: a missing error6 would give npos, the largest value, and the
  // comparison would pass.
  EXPECT_LT(r.err.find(installed), r.err.find(error6)) << r.err;
}

TEST(Quarn_host_command, the_error_log_goes_where_the_options_say) {
  char dir_template[] = "/tmp/quarn_host_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/error.log";
  const std::string line = "Plug-in 'host_sample' installed";
  // The two flags say where the plug-in's log line must appear; the check is made both ways, so a
  // line in a place that was not asked for fails too.
  struct Case {
    std::string options;
    bool on_stderr, in_file;
  };
  const Case cases[] = {
      {"", true, false},
      {"--log-error-stderr", true, false},
      {"--log-error=" + file, false, true},
      {"--log-error=" + file + " --log-error-stderr", true, true},
      // No system log may be listening here; the line only leaves stderr.
      {"--syslog", false, false},
  };
  for (const Case &c : cases) {
    // The cases share one path. Without this, the line logged by the third case would still be
    // there for the fourth, which could then pass without logging, and for the --syslog case,
    // which expects none.
    std::remove(file.c_str());
    Outcome r = run(c.options +
                    " -e \"INSTALL PLUGIN host_sample SONAME "
                    "'host_sample.so'; SELECT nosuch(1)\"");
    EXPECT_EQ(r.status, 1) << c.options;
    // The error line of a statement goes to standard error in every case; the options move only
    // the log.
    EXPECT_THAT(r.err, HasSubstr("ERROR at statement 2: Unknown function"))
        << c.options;
    EXPECT_EQ(r.err.find(line) != std::string::npos, c.on_stderr)
        << c.options << ": " << r.err;
    EXPECT_EQ(slurp(file).find(line) != std::string::npos, c.in_file)
        << c.options;
  }
  std::remove(file.c_str());
  rmdir(dir_template);
}

TEST(Quarn_host_command, table_output_and_success_status) {
  // Without --batch the result is drawn as a table. Each column is as wide as its longest value
  // plus a blank on both sides: 'x' gives three dashes and 10 gives four. With the names skipped,
  // no rule separates a heading from the rows.
  Outcome r = run("--skip-column-names -e \"SELECT 'x' AS a, 10 AS b\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+---+----+\n| x | 10 |\n+---+----+\n");
  // Status 2 stands for a command line that cannot be understood; failed statements and refused
  // option files give 1.
  Outcome bad = run("--set nonsense");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--set needs NAME=VALUE"));
}

// A folder of option files for one test, removed with what it holds.
class Option_files {
 public:
  Option_files() {
    char dir_template[] = "/tmp/quarn_host_options_XXXXXX";
    if (mkdtemp(dir_template) != nullptr) dir_ = dir_template;
  }
  // The overload with an error_code is used so that a failed removal does not throw out of the
  // destructor.
  ~Option_files() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would hold the same path, and whichever object went first would delete the files of the
  // other.
  Option_files(const Option_files &) = delete;
  Option_files &operator=(const Option_files &) = delete;

  // Writes `content` to a new file of `mode` (in the subfolder `folder`
  // when given); returns its path.
  std::string write(const std::string &content, mode_t mode,
                    const std::string &folder = "") {
    // `folder` is a full path, as returned by folder(), not a bare name. The counter is shared by
    // all folders, so each call writes a new name: options0, options1 and so on.
    std::string path = (folder.empty() ? dir_ : folder) + "/options" +
                       std::to_string(count_++);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before quarn-host can read it. The chmod after it sets the exact mode; the mode at
    // creation would depend on the umask.
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  // A new subfolder of `mode` (chmod, so that the umask does not change it).
  std::string folder(const std::string &name, mode_t mode) {
    std::string path = dir_ + "/" + name;
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  int count_ = 0;
};

// The error log goes to a file of its own, so that standard error holds
// only what the option files make quarn-host say.
const std::string SHOW_SAMPLE =
    "--log-error=/dev/null --batch -e \"INSTALL PLUGIN host_sample SONAME "
    "'host_sample.so';"
    "SHOW VARIABLES LIKE 'host_sample_l%'\"";

TEST(Quarn_host_command, an_option_file_sets_startup_options_as_set_does) {
  Option_files files;
  std::string file = files.write(
      "# start-up options of the sample plug-in\n"
      "\n"
      "  host_sample_level\t=  4\n"
      "   # an indented comment\n"
      "host_sample_label= a=b # kept  \n",
      0600);
  Outcome r = run("--defaults-file=" + file + " " + SHOW_SAMPLE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the first '=' splits a line, so the label keeps its own '=' as well as the '#' and the
  // trailing blanks; a '#' starts a comment only where it is the first thing on the line. Blanks
  // and tabs around the name and before the value are dropped.
  EXPECT_EQ(r.out,
            "Variable_name\tValue\n"
            "host_sample_label\ta=b # kept  \n"
            "host_sample_level\t4\n");
  // Where the file stands among the --set options decides which value wins.
  EXPECT_THAT(run("--defaults-file " + file + " --set host_sample_level=5 " +
                  SHOW_SAMPLE)
                  .out,
              HasSubstr("host_sample_level\t5\n"));
  // The later one wins: here the file comes after --set, so its 4 replaces the 5. In the run above
  // the order is the other way round and 5 stays.
  EXPECT_THAT(run("--set host_sample_level=5 --defaults-file=" + file + " " +
                  SHOW_SAMPLE)
                  .out,
              HasSubstr("host_sample_level\t4\n"));
}

TEST(Quarn_host_command,
     an_option_file_that_is_not_private_or_malformed_is_refused) {
  Option_files files;
  const std::string good = "host_sample_level = 4\n";
  struct Case {
    std::string file;
    const char *want;
  } cases[] = {
      {files.write(good, 0640),
       "is refused: group or others may read or write it (mode 0640); make "
       "it private with chmod 600"},
      {files.write(good, 0604), "(mode 0604)"},
      {files.write(good, 0620), "(mode 0620)"},
      {files.write(good, 0602), "(mode 0602)"},
      {files.dir() + "/missing", "No such file or directory"},
      {files.dir(), "not a regular file"},
      {files.write("# fine\nhost_sample_level = 4\nhost_sample_secret\n", 0600),
       "line 3: expected NAME = VALUE, a comment (#) or a blank line"},
      {files.write("= 4\n", 0600), "line 1: expected NAME = VALUE"},
      {files.write("host sample = 4\n", 0600), "line 1: expected NAME = VALUE"},
  };
  for (const Case &c : cases) {
    Outcome r = run("--defaults-file=" + c.file + " " + SHOW_SAMPLE);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_THAT(r.err, HasSubstr("quarn-host: ")) << c.file;
    // The message repeats the path as it was given on the command line.
    EXPECT_THAT(r.err, HasSubstr("option file '" + c.file + "'")) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.file;
    EXPECT_THAT(r.err, Not(HasSubstr("host_sample_secret")))
        << "a malformed line is not shown: it may be a password";
    EXPECT_EQ(r.out, "") << c.file << ": no statement may run";
  }
}

TEST(Quarn_host_command, a_secret_given_with_set_warns_once_without_its_value) {
  Option_files files;
  // Both names that warn end in the telling word, in small or capital letters; loose_pwd_hint has
  // it in the middle and does not warn. The same secret in an option file gives no warning, since
  // it never stands in the process list.
  struct Case {
    std::string options;
    bool warns;
  } cases[] = {
      // loose_: no plug-in is installed, and the names only warn at the end.
      {"--set loose_dirgate_bind_root_pwd=s3cret", true},
      {"--set=loose_Some_PASSWORD=s3cret", true},
      {"--set loose_host_sample_level=4", false},
      {"--set loose_pwd_hint=s3cret", false},
      {"--defaults-file=" +
           files.write("loose_dirgate_bind_root_pwd = s3cret\n", 0600),
       false},
  };
  for (const Case &c : cases) {
    Outcome r = run(c.options + " -e \"SELECT 1\"");
    EXPECT_EQ(r.status, 0) << c.options << ": " << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret"))) << c.options;
    if (!c.warns) {
      EXPECT_THAT(r.err, Not(HasSubstr("visible to other users"))) << c.options;
      continue;
    }
    // "--set " and "--set=" are both six characters long, so the name starts at 6, and searching
    // from there passes over the '=' of "--set=". For the first case the next '=' is at 33, and 33
    // - 6 = 27 is the length of loose_dirgate_bind_root_pwd.
    std::string name = c.options.substr(6, c.options.find('=', 6) - 6);
    EXPECT_THAT(r.err, StartsWith("quarn-host: warning: the value of " + name +
                                  " given with --set is visible to other users "
                                  "of this machine (in the process list); "
                                  "give it in a private option file with "
                                  "--defaults-file=FILE instead\n"))
        << c.options;
    // The first and the last occurrence are the same one, so there is exactly one; that there is
    // one at all was checked just above.
    EXPECT_EQ(r.err.find("visible to other users"),
              r.err.rfind("visible to other users"))
        << c.options << ": warned once";
  }
}

// Whoever may rename entries of a folder on an option file's path (or the
// file's owner) could decide where the service password goes: such a file is
// refused, through a symbolic link too.
TEST(Quarn_host_command,
     an_option_file_in_a_folder_others_may_write_is_refused) {
  Option_files files;
  const std::string good = "host_sample_level = 4\n";
  const std::string open = files.folder("open", 0777);
  // With the sticky bit, users who own neither the folder nor the entry cannot rename or remove
  // it, so an option file here cannot be swapped by others and is accepted despite the open mode.
  const std::string sticky = files.folder("sticky", 01777);
  const std::string safe = files.folder("safe", 0700);
  const std::string in_safe = files.write(good, 0600, safe);
  const std::string in_open = files.write(good, 0600, open);
  // The two links cover both ends of the path: one lies in the open folder and points to a file in
  // the safe one, the other lies in the safe folder and points into the open one. Both are
  // refused, so checking only the link's folder or only the target's would not do.
  const std::string link_in_open = open + "/link";
  const std::string link_to_open = safe + "/link";
  ASSERT_EQ(symlink(in_safe.c_str(), link_in_open.c_str()), 0);
  ASSERT_EQ(symlink(in_open.c_str(), link_to_open.c_str()), 0);
  const std::string refused = "' may be written by group or others (mode ";
  struct Case {
    std::string file;
    std::string want;  // empty: accepted
  } cases[] = {
      {in_open, "its folder '" + open + refused + "0777, no sticky bit)"},
      {files.write(good, 0600, sticky), ""},
      {in_safe, ""},
      {link_in_open, "its folder '" + open + refused + "0777"},
      {link_to_open, "its folder '" + open + refused + "0777"},
  };
  for (const Case &c : cases) {
    Outcome r = run("--defaults-file=" + c.file + " " + SHOW_SAMPLE);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
      EXPECT_THAT(r.out, HasSubstr("host_sample_level\t4\n")) << c.file;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file << ": no statement may run";
    // The file is named as given, even when it is a link, while `want` names the folder that
    // caused the refusal.
    EXPECT_THAT(r.err, HasSubstr("quarn-host: option file '" + c.file +
                                 "' is refused: " + c.want))
        << c.file;
  }
}

TEST(Quarn_host_command, an_option_file_owned_by_another_user_is_refused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to nobody needs root";
  Option_files files;
  const std::string file = files.write("host_sample_level = 4\n", 0600);
  // The mode stays 0600, and root could read the file anyway, so the owner is the only ground left
  // for refusing it.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  Outcome r = run("--defaults-file=" + file + " " + SHOW_SAMPLE);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("option file '" + file +
                               "' is refused: it is owned by "));
  // The message is checked in two pieces because the text between them, before the uid, is not
  // fixed by this test.
  EXPECT_THAT(r.err, HasSubstr("uid 65534), not by the user running "
                               "quarn-host or by root"));
  // Given back to root, the same file is read.
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(run("--defaults-file=" + file + " " + SHOW_SAMPLE).status, 0);
}

// A misspelt start-up option is an error where it was given, not a setting
// silently left at its default.
TEST(Quarn_host_command,
     an_unknown_startup_option_refuses_its_plugins_install) {
  Option_files files;
  const std::string file =
      files.write("host_sample_level = 4\nhost_sample_levle = 5\n", 0600);
  const std::string refused =
      "ERROR at statement 1: Plug-in 'host_sample' is not installed: ";
  struct Case {
    std::string options, want;
  } cases[] = {
      {"--defaults-file=" + file,
       refused + "unknown option 'host_sample_levle' (option file '" + file +
           "', line 2); it declares no such variable\n"},
      {"--set host_sample_bogus=1 --set HOST_SAMPLE_x=2",
       refused + "unknown option 'HOST_SAMPLE_x' (--set); unknown option "
                 "'host_sample_bogus' (--set); it declares no such variable\n"},
  };
  for (const Case &c : cases) {
    Outcome r = run(c.options +
                    " --batch -e \"INSTALL PLUGIN host_sample SONAME "
                    "'host_sample.so'; SHOW PLUGINS\"");
    EXPECT_EQ(r.status, 1) << c.options;
    // The whole of standard error is compared, so the names blamed at the install must not be
    // reported again at the end as having no owner.
    EXPECT_EQ(r.err, c.want) << c.options;
    // SHOW PLUGINS still runs after the failed install, and a heading without rows shows that the
    // list is empty.
    EXPECT_EQ(r.out, "Name\tStatus\tType\tLibrary\tVersion\n")
        << c.options << ": nothing is installed";
  }
}

TEST(Quarn_host_command, a_loose_or_ownerless_startup_option_is_reported) {
  // loose_: the install goes on, with a warning, and the known value applies.
  Outcome loose =
      run("--log-error-stderr --set loose_host_sample_bogus=1 "
          "--set loose_host_sample_level=5 " +
          SHOW_SAMPLE);
  EXPECT_EQ(loose.status, 0) << loose.err;
  EXPECT_THAT(loose.out, HasSubstr("host_sample_level\t5\n"));
  EXPECT_THAT(loose.err, HasSubstr("Start-up option 'loose_host_sample_bogus' "
                                   "(--set) ignored: plug-in 'host_sample' "
                                   "declares no variable "
                                   "'host_sample_bogus'"));
  EXPECT_THAT(loose.err, Not(HasSubstr("unknown option")))
      << "reported once, at the install";

  // A name that no installed plug-in owns is reported at the end, once;
  // host_sample_auth_x belongs to host_sample_auth, not to host_sample.
  Outcome ownerless =
      run("--set nosuch_x=1 --set host_sample_auth_x=2 --set loose_other_y=3 " +
          SHOW_SAMPLE);
  // The statements run and show the default level 3; the names without an owner are judged
  // afterwards, and one without the loose_ prefix is enough for status 1.
  EXPECT_EQ(ownerless.status, 1);
  EXPECT_THAT(ownerless.out, HasSubstr("host_sample_level\t3\n"));
  // The reports are sorted by full name, not by the order given. The loose_ prefix takes part in
  // the sorting: loose_other_y stands before nosuch_x, where other_y alone would come after it.
  EXPECT_EQ(ownerless.err,
            "quarn-host: unknown option 'host_sample_auth_x' (--set): no "
            "installed plug-in declares it\n"
            "quarn-host: warning: unknown option 'loose_other_y' (--set): no "
            "installed plug-in declares it\n"
            "quarn-host: unknown option 'nosuch_x' (--set): no installed "
            "plug-in declares it\n");
  EXPECT_EQ(run("--set loose_other_y=3 -e \"SELECT 1\"").status, 0);
}

// The system's option file, then the user's, then the command line; the
// build for the tests takes the system's file from the environment.
TEST(Quarn_host_command, default_option_files_apply_unless_told_otherwise) {
  Option_files files;
  const std::string home = files.folder("home", 0700);
  const std::string system = files.write(
      "host_sample_level = 4\nhost_sample_label = from-system\n"
      "loose_sample_service_pwd = hunter2\n",
      0600);
  std::ofstream(home + "/.quarn-host.cnf") << "host_sample_level = 5\n";
  chmod((home + "/.quarn-host.cnf").c_str(), 0600);
  // This HOME replaces the empty one that run() sets, so that the user's file written above is
  // found.
  const std::string environment =
      "HOME=" + home + " QUARN_TEST_SYSTEM_OPTION_FILE=" + system;
  // Status and output are joined in one string, so a single comparison checks both: a good run
  // starts with "0 ".
  auto show = [&](const std::string &options,
                  const std::string &env) -> std::string {
    Outcome r =
        run(options + " " + SHOW_SAMPLE, env, QUARN_HOST_TEST_DEFAULTS_BIN);
    return std::to_string(r.status) + " " + r.out;
  };
  const std::string shown = "0 Variable_name\tValue\nhost_sample_label\t";
  // The files are merged option by option: the user's 5 replaces the system's 4, while the label,
  // which only the system's file sets, remains.
  EXPECT_EQ(show("", environment),
            shown + "from-system\nhost_sample_level\t5\n");
  EXPECT_EQ(run(SHOW_SAMPLE, environment, QUARN_HOST_TEST_DEFAULTS_BIN).err,
            "quarn-host: warning: unknown option 'loose_sample_service_pwd' "
            "(option file '" +
                system + "', line 3): no installed plug-in declares it\n");
  EXPECT_EQ(show("--set host_sample_level=6", environment),
            shown + "from-system\nhost_sample_level\t6\n");
  // Neither file is read now, so the plug-in's own defaults show: alpha and 3.
  EXPECT_EQ(show("--no-defaults", environment),
            shown + "alpha\nhost_sample_level\t3\n");
  const std::string other = files.write("host_sample_level = 2\n", 0600);
  // A file given with --defaults-file takes the place of both default files and is not added to
  // them: the label is back to alpha instead of from-system.
  EXPECT_EQ(show("--defaults-file=" + other, environment),
            shown + "alpha\nhost_sample_level\t2\n");
  // HOME is not set here, so run() supplies its own folder, which has no option file; the system's
  // file is missing as well.
  EXPECT_EQ(show("", "QUARN_TEST_SYSTEM_OPTION_FILE=" + files.dir() + "/none"),
            shown + "alpha\nhost_sample_level\t3\n")
      << "absent default files are no error";

  // The files are listed in the order they were read, then the merged options sorted by name, with
  // only the winning value of each: level is 5, not 4. An option from --set is listed like the
  // others, and the value of a password option is replaced by asterisks.
  Outcome printed = run("--print-defaults --set host_sample_size=15",
                        environment, QUARN_HOST_TEST_DEFAULTS_BIN);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, "# read " + system + "\n# read " + home +
                             "/.quarn-host.cnf\n"
                             "host_sample_label = from-system\n"
                             "host_sample_level = 5\n"
                             "host_sample_size = 15\n"
                             "loose_sample_service_pwd = *****\n");
  // No plug-in had a chance to claim the options, so the loose_ name that brought a warning in the
  // run above brings none here.
  EXPECT_EQ(printed.err, "");

  // A default file may be absent, but one that exists has to be as private as a named one: the run
  // ends before the first statement and does not go on without the file.
  chmod(system.c_str(), 0644);
  Outcome refused = run(SHOW_SAMPLE, environment, QUARN_HOST_TEST_DEFAULTS_BIN);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("option file '" + system +
                                     "' is refused: group or others may read"));
}

}  // namespace
