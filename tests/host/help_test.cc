// quarn-host --help against the parser and the man page: every option --help
// lists is one the parser takes (with a value of its kind) and one the man
// page describes; an option --help does not list is refused. And the sample
// option file that the package installs is one quarn-host reads.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

// A folder of the test's own, removed with what it holds.
struct Scratch {
  std::string dir;
  Scratch() {
    char name[] = "/tmp/quarn_host_help_XXXXXX";
    if (mkdtemp(name) != nullptr) dir = name;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  // A private (0600) file holding `text`.
  std::string file(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs quarn-host with `arguments` (each passed as one word), input from
// /dev/null.
Outcome run(Scratch &scratch, const std::vector<std::string> &arguments) {
  std::string command = QUARN_HOST_BIN;
  for (const std::string &a : arguments) {
    std::string quoted = "'";
    for (char c : a)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " </dev/null >" + scratch.dir + "/out 2>" + scratch.dir + "/err";
  int raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                 slurp(scratch.dir + "/out"), slurp(scratch.dir + "/err")};
}

struct Listed {
  std::vector<std::string> names;  // "-B", "--batch"
  std::string value;               // the argument's placeholder, or ""
  std::string line;
};

// The option lines of --help: "  -B, --batch   text", "      --set NAME=VALUE
// text". A line that starts like an option but has another form comes back
// with no names, so that the test cannot pass over it.
std::vector<Listed> listed_options(const std::string &help) {
  std::vector<Listed> listed;
  std::regex starts_like_option(R"(^\s+-.*)");
  std::regex option_line(
      R"(^  (-[A-Za-z])?(?:, )?\s*(--[a-z-]+)?(?:[ =]('[A-Z]+'|[A-Z]+(?:=[A-Z]+)?))?\s{2,}\S.*$)");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, starts_like_option)) continue;
    Listed l;
    l.line = line;
    if (std::regex_match(line, m, option_line)) {
      if (m[1].matched) l.names.push_back(m[1]);
      if (m[2].matched) l.names.push_back(m[2]);
      l.value = m[3].matched ? m[3].str() : "";
    }
    listed.push_back(l);
  }
  return listed;
}

TEST(Quarn_host_help,
     lists_options_that_the_parser_takes_and_the_man_page_describes) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  Outcome help = run(scratch, {"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run(scratch, {"-h"}).out, help.out);
  std::vector<Listed> listed = listed_options(help.out);
  ASSERT_GE(listed.size(), 5u) << help.out;

  // pandoc writes an option as "--name" in roff text; the name must not be
  // only the start of a longer one (--log-error of --log-error-stderr).
  std::string man = slurp(QUARN_MAN_PAGE);
  ASSERT_FALSE(man.empty()) << QUARN_MAN_PAGE;
  std::string private_file = scratch.file("options.cnf", "");
  const std::map<std::string, std::string> sample_values = {
      {"FILE", private_file},
      {"DIR", scratch.dir},
      {"NAME=VALUE", "loose_host_sample_level=4"},
      {"'STATEMENTS'", "SELECT 1;"}};
  for (const Listed &l : listed) {
    if (l.names.empty()) {
      ADD_FAILURE() << "an option line of another form: " << l.line;
      continue;
    }
    for (const std::string &name : l.names) {
      EXPECT_TRUE(std::regex_search(
          man, std::regex("(^|[^-a-z])" + name + "([^-a-z]|$)")))
          << name << " is listed by --help but not in the man page";
      EXPECT_THAT(help.out, HasSubstr(name));
    }
    std::vector<std::string> arguments = {l.names.back()};
    if (!l.value.empty()) {
      auto sample = sample_values.find(l.value);
      ASSERT_NE(sample, sample_values.end())
          << "no sample value for " << l.value << " in: " << l.line;
      arguments.push_back(sample->second);
    }
    if (l.names.back() != "-e")
      arguments.insert(arguments.end(), {"-e", "SELECT 1;"});
    Outcome r = run(scratch, arguments);
    EXPECT_EQ(r.status, 0) << l.line << "\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("unexpected argument"))) << l.line;
  }
}

TEST(Quarn_host_help, an_option_it_does_not_list_is_refused) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  for (std::string option :
       {"--no-such-option", "-x", "--batch=1", "--help=yes"}) {
    Outcome r = run(scratch, {option, "-e", "SELECT 1;"});
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_THAT(r.err, HasSubstr("unexpected argument '" + option + "'"))
        << option;
    EXPECT_THAT(r.err, HasSubstr("quarn-host --help")) << option;
  }
}

TEST(Quarn_host_help, the_sample_option_file_is_one_quarn_host_reads) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  std::string copy =
      scratch.file("quarn-host.cnf", slurp(QUARN_SAMPLE_OPTION_FILE));
  ASSERT_NE(slurp(copy), "");
  // The file is read and its options listed; no plug-in is installed, so
  // nothing is contacted.
  Outcome r = run(scratch, {"--defaults-file=" + copy, "--print-defaults"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("# read " + copy + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\ndirgate_server_host = "));
}

}  // namespace
