// quarn-host end to end: batch output, error lines and the exit status.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs quarn-host with `arguments` (already shell-quoted).
Outcome run(const std::string &arguments) {
  char dir_template[] = "/tmp/quarn_host_cli_XXXXXX";
  if (mkdtemp(dir_template) == nullptr)
    return Outcome{-1, "", "mkdtemp failed"};
  std::string dir = dir_template;
  std::string command = std::string(QUARN_HOST_BIN) + " " + arguments + " >" +
                        dir + "/out 2>" + dir + "/err";
  int raw = std::system(command.c_str());
  Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/out"),
            slurp(dir + "/err")};
  std::remove((dir + "/out").c_str());
  std::remove((dir + "/err").c_str());
  rmdir(dir.c_str());
  return r;
}

TEST(Quarn_host_command, batch_output_error_lines_and_exit_status) {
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
  EXPECT_EQ(r.status, 1);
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
  const std::string error6 =
      "\nERROR at statement 6: Unknown function 'nosuch'\n";
  const std::string error8 =
      "ERROR at statement 8: Syntax error: expected a statement "
      "(INSTALL, UNINSTALL, SHOW, "
      "CREATE, DROP, SELECT, SET, LOGIN, GRANT or REVOKE) at offset 0 "
      "near 'SELEC'\n";
  EXPECT_THAT(r.err, HasSubstr(installed + "'"));
  EXPECT_THAT(r.err, HasSubstr(error6 + error8));
  EXPECT_LT(r.err.find(installed), r.err.find(error6)) << r.err;
}

TEST(Quarn_host_command, the_error_log_goes_where_the_options_say) {
  char dir_template[] = "/tmp/quarn_host_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string file = std::string(dir_template) + "/error.log";
  const std::string line = "Plug-in 'host_sample' installed";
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
    std::remove(file.c_str());
    Outcome r = run(c.options +
                    " -e \"INSTALL PLUGIN host_sample SONAME "
                    "'host_sample.so'; SELECT nosuch(1)\"");
    EXPECT_EQ(r.status, 1) << c.options;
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
  Outcome r = run("--skip-column-names -e \"SELECT 'x' AS a, 10 AS b\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+---+----+\n| x | 10 |\n+---+----+\n");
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
  ~Option_files() {
    for (const std::string &f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  Option_files(const Option_files &) = delete;
  Option_files &operator=(const Option_files &) = delete;

  // Writes `content` to a new file of `mode`; returns its path.
  std::string write(const std::string &content, mode_t mode) {
    std::string path = dir_ + "/options" + std::to_string(files_.size());
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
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
  EXPECT_EQ(r.out,
            "Variable_name\tValue\n"
            "host_sample_label\ta=b # kept  \n"
            "host_sample_level\t4\n");
  // Where the file stands among the --set options decides which value wins.
  EXPECT_THAT(run("--defaults-file " + file + " --set host_sample_level=5 " +
                  SHOW_SAMPLE)
                  .out,
              HasSubstr("host_sample_level\t5\n"));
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
    EXPECT_THAT(r.err, HasSubstr("option file '" + c.file + "'")) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.file;
    EXPECT_THAT(r.err, Not(HasSubstr("host_sample_secret")))
        << "a malformed line is not shown: it may be a password";
    EXPECT_EQ(r.out, "") << c.file << ": no statement may run";
  }
}

TEST(Quarn_host_command, a_secret_given_with_set_warns_once_without_its_value) {
  Option_files files;
  struct Case {
    std::string options;
    bool warns;
  } cases[] = {
      {"--set dirgate_bind_root_pwd=s3cret", true},
      {"--set=Some_PASSWORD=s3cret", true},
      {"--set host_sample_level=4", false},
      {"--set pwd_hint=s3cret", false},
      {"--defaults-file=" +
           files.write("dirgate_bind_root_pwd = s3cret\n", 0600),
       false},
  };
  for (const Case &c : cases) {
    Outcome r = run(c.options + " -e \"SELECT 1\"");
    EXPECT_EQ(r.status, 0) << c.options << ": " << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret"))) << c.options;
    if (!c.warns) {
      EXPECT_EQ(r.err, "") << c.options;
      continue;
    }
    std::string name = c.options.substr(6, c.options.find('=', 6) - 6);
    EXPECT_EQ(r.err, "quarn-host: warning: the value of " + name +
                         " given with --set is visible to other users of this "
                         "machine (in the process list); give it in a private "
                         "option file with --defaults-file=FILE instead\n")
        << c.options;
  }
}

}  // namespace
