// The failure budget against a Samba domain controller that locks accounts:
// with the domain's lockout threshold at 5 and dirgate's failure_limit at 3,
// a guesser's 200 wrong passwords for alice leave her badPwdCount at 3 or
// below and her account unlocked, and she still logs in from her familiar
// host. Run once per method (AD-FOREST tries each listed server, here one).
// The DC's own database is read with ldbsearch for the two attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "login_host.h"
#include "process_tools.h"
#include "samba_dc.h"

namespace {

constexpr const char *SAMBA_TOOL = "/usr/bin/samba-tool";
constexpr const char *LDBSEARCH = "/usr/bin/ldbsearch";

/* One DC for the program, with the lockout policy set before it serves. */
struct Locking_dc {
  std::unique_ptr<Samba_dc> dc;
  std::string skip, error;
};

Locking_dc &locking_dc() {
  static Locking_dc shared = [] {
    Locking_dc d;
    d.skip = Samba_dc::missing_dependency();
    if (d.skip.empty() && !test_support::executable(LDBSEARCH))
      d.skip = "ldbsearch (ldb-tools) is not installed";
    if (!d.skip.empty()) return d;
    Samba_dc_options options;
    options.name = "dirgate_ad_lockout";
    d.dc = std::make_unique<Samba_dc>(options);
    if (!d.dc->start()) {
      d.error = "domain controller: " + d.dc->error();
      return d;
    }
    // The policy goes into the stopped DC's database, so that the running
    // samba reads it from its first bind on.
    d.dc->stop();
    int rc = test_support::run_program(
        {SAMBA_TOOL, "domain", "passwordsettings", "set",
         "--configfile=" + d.dc->folder() + "/etc/smb.conf", "-H",
         d.dc->folder() + "/private/sam.ldb", "--account-lockout-threshold=5",
         "--account-lockout-duration=30", "--reset-account-lockout-after=30"},
        d.dc->log_file(), std::chrono::seconds(120));
    if (rc != 0)
      d.error = "samba-tool domain passwordsettings set failed (status " +
                std::to_string(rc) + ")";
    else if (!d.dc->start())
      d.error = "domain controller restart: " + d.dc->error();
    return d;
  }();
  return shared;
}

/* An attribute of alice's entry as the DC's database holds it; "0" when
 * it is absent; empty when it could not be read. */
std::string alice_attribute(const Samba_dc &dc, const std::string &name) {
  std::string out = dc.folder() + "/ldbsearch.out";
  test_support::write_file(out, "");
  int rc = test_support::run_program(
      {LDBSEARCH, "--configfile=" + dc.folder() + "/etc/smb.conf", "-H",
       dc.folder() + "/private/sam.ldb", "(sAMAccountName=alice)", name},
      out, std::chrono::seconds(60));
  if (rc != 0) return "";
  std::ifstream in(out);
  std::string line, value = "0";
  while (std::getline(in, line))
    if (line.starts_with(name + ": ")) value = line.substr(name.size() + 2);
  return value;
}

class Ad_lockout : public testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    Locking_dc &d = locking_dc();
    if (!d.skip.empty()) GTEST_SKIP() << d.skip;
    ASSERT_TRUE(d.error.empty()) << d.error;
    dc_ = d.dc.get();
    for (const auto &[name, value] :
         Dirgate_options{{"server_host", dc_->address()},
                         {"bind_base_dn", Samba_dc::base_dn()},
                         {"bind_root_dn", Samba_dc::service_dn()},
                         {"bind_root_pwd", Samba_dc::service_password()},
                         {"user_search_attr", "sAMAccountName"},
                         {"group_search_attr", ""},
                         {"auth_method_name", GetParam()},
                         {"failure_limit", "3"},
                         {"failure_period", "300"}})
      plugin.set_startup_option(name, value);
    ASSERT_TRUE(plugin.start());
    ASSERT_TRUE(plugin.create_account("alice", ""));
  }

  Samba_dc *dc_ = nullptr;
  Login_host plugin;
};

TEST_P(Ad_lockout, TwoHundredGuessesNeitherLockTheAccountNorKeepItsOwnerOut) {
  const std::string password = Samba_dc::password_of("alice");
  ASSERT_TRUE(plugin.host().login("alice", password, "office").accepted);
  ASSERT_EQ(alice_attribute(*dc_, "badPwdCount"), "0");
  for (int i = 0; i < 200; ++i)
    ASSERT_FALSE(plugin.host()
                     .login("alice", "Guess-" + std::to_string(i), "evil")
                     .accepted);
  std::string bad = alice_attribute(*dc_, "badPwdCount");
  ASSERT_FALSE(bad.empty());
  std::printf("[ measured ] badPwdCount after 200 guesses: %s\n", bad.c_str());
  EXPECT_LE(std::stoi(bad), 3);
  EXPECT_EQ(alice_attribute(*dc_, "lockoutTime"), "0");
  EXPECT_TRUE(plugin.host().login("alice", password, "office").accepted);
  // Her accepted login resets the directory's count too.
  EXPECT_EQ(alice_attribute(*dc_, "badPwdCount"), "0");
}

INSTANTIATE_TEST_SUITE_P(Methods, Ad_lockout,
                         testing::Values("SIMPLE", "AD-FOREST"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param) == "SIMPLE"
                                      ? "simple"
                                      : "ad_forest";
                         });

}  // namespace
