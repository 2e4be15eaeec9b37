// quarn-host end to end: input it must refuse (an account name with a zero
// byte, a CSV source that is not a regular file) fails its statement with
// an error line, and the statements after it still run.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Refused_input : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/quarn_host_refused_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    for (const char *f :
         {"script.sql", "out", "err", "error.log", "fifo.csv", "plain.csv"})
      std::remove((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  // Runs quarn-host in batch mode on a script of `statements`; its exit
  // status, standard output and standard error.
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const std::string &statements) {
    std::ofstream(dir_ + "/script.sql", std::ios::binary) << statements;
    std::string command = std::string(QUARN_HOST_BIN) +
                          " --batch --skip-column-names --log-error=" + dir_ +
                          "/error.log " + dir_ + "/script.sql >" + dir_ +
                          "/out 2>" + dir_ + "/err";
    int raw = std::system(command.c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ + "/out"),
                   slurp(dir_ + "/err")};
  }

  std::string dir_;
};

TEST_F(Refused_input,
       each_refusal_fails_its_statement_and_the_next_statements_run) {
  // No writer ever opens the FIFO: a host that waited for one would hang
  // here (ctest's timeout bounds the test).
  const std::string fifo = dir_ + "/fifo.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir_ + "/plain.csv", std::ios::binary) << "a\n1\n";
  Outcome r = run(
      "INSTALL PLUGIN host_sample_auth SONAME 'host_sample.so';\n"
      "CREATE USER 'dave' IDENTIFIED WITH host_sample_auth;\n"
      "CREATE USER 'dave\\0evil' IDENTIFIED WITH host_sample_auth AS 'root';\n"
      "LOGIN 'dave\\0evil' IDENTIFIED BY 'secret';\n"
      "SELECT a FROM '" +
      fifo +
      "';\n"
      "SELECT a FROM '/dev/zero';\n"
      "LOGIN 'dave' IDENTIFIED BY 'secret';\n"
      "SELECT a FROM '" +
      dir_ + "/plain.csv';\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR at statement 3: User 'dave\\0evil' is refused: an account "
            "name cannot hold a zero byte\n"
            "ERROR at statement 4: Login of 'dave\\0evil' refused: an account "
            "name cannot hold a zero byte\n"
            "ERROR at statement 5: Can't read CSV file '" +
                fifo +
                "': not a regular file\n"
                "ERROR at statement 6: Can't read CSV file '/dev/zero': not a "
                "regular file\n");
  EXPECT_EQ(r.out, "accepted\tdave\text:dave\n1\n");
}

}  // namespace
