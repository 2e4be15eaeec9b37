// quarn-host end to end: batch output, error lines and the exit status.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using ::testing::HasSubstr;

namespace {

// Gives an empty string when the file cannot be opened.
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
  // The shell parses this line, so quotes and backslashes in the arguments are subject to its
  // rules too.
  std::string command = std::string(QUARN_HOST_BIN) + " " + arguments + " >" +
                        dir + "/out 2>" + dir + "/err";
  // The result is a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and is
  // decoded below.
  int raw = std::system(command.c_str());
  Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/out"),
            slurp(dir + "/err")};
  std::remove((dir + "/out").c_str());
  std::remove((dir + "/err").c_str());
  // Works only once both output files are gone.
  rmdir(dir.c_str());
  return r;
}

TEST(Quarn_host_command, batch_output_error_lines_and_exit_status) {
  // The shell leaves \t alone inside double quotes, so the host receives a backslash and a 't'.
  // The column name repeats that source text, while the value is a tab that batch output escapes
  // again. Statements 6 and 8 fail and 7 still prints its row, so neither kind of error ends the
  // run.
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
  EXPECT_EQ(r.err,
            "ERROR at statement 6: Unknown function 'nosuch'\n"
            "ERROR at statement 8: Syntax error: expected a statement "
            "(INSTALL, UNINSTALL, SHOW, "
            "CREATE, DROP, SELECT, SET, LOGIN, GRANT or REVOKE) at offset 0 "
            "near 'SELEC'\n");
}

TEST(Quarn_host_command, table_output_and_success_status) {
  // Without --batch the result is a table, even though the output goes to a file. Skipping the
  // names leaves only the outer borders.
  Outcome r = run("--skip-column-names -e \"SELECT 'x' AS a, 10 AS b\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+---+----+\n| x | 10 |\n+---+----+\n");
  Outcome bad = run("--set nonsense");
  // A bad command line gives 2, which keeps it apart from the 1 of a failed statement.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--set needs NAME=VALUE"));
}

}  // namespace
