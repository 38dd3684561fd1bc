// labels: unit
// Which desktop user an elevated process acts for, and that user's session
// environment.
#include "platform/desktop_user.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace morva::platform {
namespace {

// Checks how an effective uid and a set of environment variables select a desktop user, and which
// variables that user's session then gets. Both tests replace the process environment with a
// lookup over a map, so only the machine's user database still matters. The lookup keeps its own
// copy of the map because callers pass temporaries, and the pointers it returns live only as long
// as that copy.
EnvironmentLookup environment_of(const std::map<std::string, std::string>& values) {
  return [values](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

TEST(DesktopUser, OnlyRootActingForAKnownUserHasOne) {
  struct Case {
    uid_t euid;
    std::map<std::string, std::string> environment;
    std::optional<uid_t> user;
  };
  // A PKEXEC_UID that does not parse falls through to SUDO_UID, and the number must fill the whole
  // value, so 65534x is refused.
  const std::vector<Case> cases = {
      {0, {{"PKEXEC_UID", "65534"}}, 65534},
      {0, {{"SUDO_UID", "65534"}}, 65534},
      {0, {{"PKEXEC_UID", "65534"}, {"SUDO_UID", "0"}}, 65534},  // pkexec's word first
      {0, {{"PKEXEC_UID", "junk"}, {"SUDO_UID", "65534"}}, 65534},
      {1000, {{"PKEXEC_UID", "65534"}}, std::nullopt},  // not elevated
      {0, {}, std::nullopt},
      {0, {{"PKEXEC_UID", "0"}}, std::nullopt},
      {0, {{"SUDO_UID", "65534x"}}, std::nullopt},
      {0, {{"SUDO_UID", ""}}, std::nullopt},
      {0, {{"SUDO_UID", "4000000000"}}, std::nullopt},  // no such user
  };
  for (const Case& c : cases) {
    auto user = desktop_user_for(c.euid, environment_of(c.environment));
    if (!c.user) {
      EXPECT_FALSE(user) << c.euid;
      continue;
    }
    ASSERT_TRUE(user) << c.euid;
    EXPECT_EQ(user->uid, *c.user);
    EXPECT_FALSE(user->name.empty());
    EXPECT_FALSE(user->home.empty());
    // The primary gid must be in the list too, so the list alone gives the full membership.
    EXPECT_NE(std::find(user->groups.begin(), user->groups.end(), user->gid), user->groups.end());
  }
}

TEST(DesktopUser, TheSessionEnvironmentIsTheUsersWithTheDisplayKept) {
  auto user = desktop_user_for(0, environment_of({{"PKEXEC_UID", "65534"}}));
  // Without this account there is no name or home to compare, so the test skips where the table
  // above would fail.
  if (!user) GTEST_SKIP() << "no user with uid 65534";
  const auto env = desktop_user_environment(
      *user, environment_of({{"DISPLAY", ":7"}, {"XAUTHORITY", "/x/auth"}, {"LANG", "es_ES.UTF-8"},
                             {"HOME", "/root"}, {"LD_PRELOAD", "/evil.so"}, {"PATH", "/usr/bin:/bin"}}));
  auto has = [&](const std::string& v) { return std::find(env.begin(), env.end(), v) != env.end(); };
  EXPECT_TRUE(has("HOME=" + user->home));
  EXPECT_TRUE(has("USER=" + user->name));
  EXPECT_TRUE(has("LOGNAME=" + user->name));
  EXPECT_TRUE(has("DISPLAY=:7"));
  EXPECT_TRUE(has("XAUTHORITY=/x/auth"));
  EXPECT_TRUE(has("LANG=es_ES.UTF-8"));
  EXPECT_TRUE(has("PATH=/usr/bin:/bin"));
  // A second HOME entry would still satisfy the positive check above, so the caller's value is
  // ruled out separately.
  EXPECT_FALSE(has("HOME=/root"));
  EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& v) { return v.starts_with("LD_PRELOAD"); }));
}

}  // namespace
}  // namespace morva::platform
