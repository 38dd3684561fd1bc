// labels: unit root
#include "elevation/handoff_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/handoff_private_folder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::elevation {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Checks the rules for where a hand-off file may live and what its folder must look like. The
// first tests work on names, path strings and an environment passed in as a function, without
// creating any folder. The on-disk tests then run handoff_folder_prepare on real folders under a
// temporary directory, changing owner, mode, ACL or links between calls. They are skipped unless
// run as root, because they hand the folder to kNobody with chown.
constexpr uid_t kNobody = 65534;

// Nullopt stands for success, so one table column can hold the outcome of accepted and refused
// inputs alike.
std::optional<ElevationError> error_of(const ElevationStatus& s) {
  if (s) return std::nullopt;
  return s.error();
}
// The same reduction for results that carry a value; on success the value is dropped.
template <typename T>
std::optional<ElevationError> error_of(const ElevationResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Uses lstat, so a link would report its own mode and not its target's. The mask cuts off the file
// type: a private folder's 040700 becomes 0700. If lstat fails, the test is marked failed and the
// zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Accepted names have exactly 16 hex digits, in either case, between a prefix and an extension
// that must match in lower case. The case with 15 digits and the one ending in "g" fail on the
// digits alone.
TEST(HandoffFolder, FileNameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"handoff-0123456789abcdef.json", true},
      {"handoff-0123456789ABCDEF.json", true},
      {"handoff-00000000000000ff.json", true},
      {"handoff-0123456789abcdef.json.bak", false},
      {"handoff-0123456789abcdeg.json", false},
      {"handoff-0123456789abcde.json", false},
      {"Handoff-0123456789abcdef.json", false},
      {"handoff-0123456789abcdef.JSON", false},
      {"handoff_0123456789abcdef.json", false},
      {"", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(handoff_file_name_is_valid(name), ok) << name;
}

// Folder names compare without regard to case and doubled slashes count as one, but a relative
// path, a "." or ".." part, or a backslash in place of a slash is refused. The expected texts also
// tell a wrong folder from a wrong file name: a path that ends right after Elevation/ has the
// right folder and fails on its empty name.
TEST(HandoffFolder, PathShape) {
  const auto invalid = [](const char* t) { return std::optional(ElevationError::invalid_setup(t)); };
  const auto outside = invalid("handoff is outside the private application directory");
  const std::vector<std::pair<std::string, std::optional<ElevationError>>> cases = {
      {"/home/a b/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", std::nullopt},
      {"/home/u/APPDATA/LOCAL/morvaclone/ELEVATION/handoff-0123456789ABCDEF.json", std::nullopt},
      {"//home/u//AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", std::nullopt},
      {"/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", std::nullopt},
      {"home/u/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", outside},
      {"AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/AppData/Roaming/MorvaClone/Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/AppData/Local/MorvaClone/Other/handoff-0123456789abcdef.json", outside},
      {"/home/u/AppData/Local/Morva/Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/Data/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/AppData/Local/MorvaClone/Elevation/../Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/./AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/AppData\\Local/MorvaClone/Elevation/handoff-0123456789abcdef.json", outside},
      {"/home/u/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json.bak",
       invalid("handoff filename is invalid")},
      {"/home/u/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdeg.json",
       invalid("handoff filename is invalid")},
      {"/home/u/AppData/Local/MorvaClone/Elevation/", invalid("handoff filename is invalid")},
      {"/home/\xff/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json",
       invalid("handoff path is not Unicode")},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(error_of(handoff_path_shape_check(path)), expected) << path;
}

TEST(HandoffFolder, ReadyEventName) {
  EXPECT_EQ(handoff_ready_event_name("/x/AppData/Local/MorvaClone/Elevation/handoff-0123456789abcdef.json"),
            "Local\\MorvaCloneReady-handoff-0123456789abcdef.json");
  // Only the last path component counts and the path's shape is not checked here, so a trailing
  // slash gives the bare prefix.
  EXPECT_EQ(handoff_ready_event_name("/x/"), "Local\\MorvaCloneReady-");
  // The bytes after "a" are ff, which is not UTF-8 and becomes U+FFFD (ef bf bd), and c3 a9, which
  // is a valid character and stays.
  EXPECT_EQ(handoff_ready_event_name(std::string("/x/a\xff\xc3\xa9")), "Local\\MorvaCloneReady-a\xEF\xBF\xBD\xC3\xA9");
}

TEST(HandoffFolder, Location) {
  // The inner lambda captures the map by value, because the parameter is gone by the time the
  // returned lookup is called.
  const auto env = [](std::map<std::string, std::string> values) -> EnvironmentLookup {
    return [values](const std::string& name) -> std::optional<std::string> {
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  };
  // The order is LOCALAPPDATA, then USERPROFILE, then HOME. The first is used as it stands, while
  // the other two name a home folder and get AppData/Local added.
  EXPECT_EQ(*handoff_folder_locate(env({{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/p"}})), "/l/MorvaClone/Elevation");
  EXPECT_EQ(*handoff_folder_locate(env({{"USERPROFILE", "/p"}, {"HOME", "/h"}})),
            "/p/AppData/Local/MorvaClone/Elevation");
  EXPECT_EQ(*handoff_folder_locate(env({{"HOME", "/h"}})), "/h/AppData/Local/MorvaClone/Elevation");
  // A variable that is set but empty still counts as set: nothing falls through to the next
  // source, and the result is a relative path.
  EXPECT_EQ(*handoff_folder_locate(env({{"LOCALAPPDATA", ""}})), "MorvaClone/Elevation");
  // Without any variable the password database names the home folder.
  auto fallback = handoff_folder_locate(env({}));
  ASSERT_TRUE(fallback);
  // The home folder depends on the account running the test, so only the last component can be
  // compared.
  EXPECT_EQ(fallback->filename(), "Elevation");
}

// Creates the tree only down to Local. MorvaClone and Elevation are left for
// handoff_folder_prepare to make, so the tests can look at the modes it gives them.
class HandoffFolderOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on being root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    local = tmp.path() / "home" / "AppData" / "Local";
    fs::create_directories(local);
    folder = local / "MorvaClone" / "Elevation";
  }
  TempDir tmp;
  fs::path local;
  fs::path folder;
};

TEST_F(HandoffFolderOnDisk, FirstPrepareCreatesPrivateFolderAndSecondReusesIt) {
  ::umask(022);
  auto prepared = handoff_folder_prepare(folder);
  ASSERT_TRUE(prepared) << elevation_error_display(prepared.error());
  EXPECT_EQ(mode_of(folder), 0700u);
  // An ordinary directory made with 0777 under the umask 022 set above comes out as 0755, so the
  // parent shows plain creation and the folder shows the private mode.
  EXPECT_EQ(mode_of(local / "MorvaClone"), 0755u) << "only the folder itself gets the private mode";

  // An inherited default ACL on the parent does not survive on the new folder.
  fs::remove(folder);
  // A directory created below this parent would normally inherit the default ACL, both as access
  // entries and as its own default ACL.
  ASSERT_TRUE(test::run_ok({"setfacl", "-d", "-m", "u:nobody:rwx", (local / "MorvaClone").string()}));
  prepared = handoff_folder_prepare(folder);
  ASSERT_TRUE(prepared) << elevation_error_display(prepared.error());
  EXPECT_EQ(mode_of(folder), 0700u);

  // Reused without change.
  auto again = handoff_folder_prepare(folder);
  // This also shows that no default ACL was left on the folder, since ExistingFolderRefusals has
  // prepare refuse a folder that carries one.
  ASSERT_TRUE(again) << elevation_error_display(again.error());
  EXPECT_EQ(mode_of(folder), 0700u);
}

// Each step spoils one property, expects the refusal and puts the property back. Without the
// repair the next step could be refused for the earlier reason.
TEST_F(HandoffFolderOnDisk, ExistingFolderRefusals) {
  ASSERT_TRUE(handoff_folder_prepare(folder));
  const auto invalid = [](const char* t) { return std::optional(ElevationError::invalid_setup(t)); };

  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(error_of(handoff_folder_prepare(folder)), invalid("handoff store has another owner"));
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);

  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  EXPECT_EQ(error_of(handoff_folder_prepare(folder)), invalid("handoff ACL is not private"));
  EXPECT_EQ(mode_of(folder), 0750u) << "an existing folder's security is not changed";
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  // A named user entry brings an ACL mask with it, and the mask shows in the group bits, so the
  // mode reads 0740 from here until it is reset.
  ASSERT_TRUE(test::run_ok({"setfacl", "-m", "u:nobody:r", folder.string()}));
  EXPECT_EQ(error_of(handoff_folder_prepare(folder)), invalid("handoff ACL is not private"));
  ASSERT_TRUE(test::run_ok({"setfacl", "-b", folder.string()}));
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  // A default ACL applies only to entries created later and leaves the folder's own mode at 0700,
  // so the mode bits alone would not reveal it.
  ASSERT_TRUE(test::run_ok({"setfacl", "-d", "-m", "u:nobody:r", folder.string()}));
  EXPECT_EQ(error_of(handoff_folder_prepare(folder)), invalid("handoff ACL is not private"));
  ASSERT_TRUE(test::run_ok({"setfacl", "-b", folder.string()}));
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  // With everything repaired the folder is accepted again, which ties the refusals above to the
  // single changes.
  EXPECT_TRUE(handoff_folder_prepare(folder));
}

TEST_F(HandoffFolderOnDisk, LinkedAncestorIsRefused) {
  const auto symlink_text =
      std::optional(ElevationError::invalid_setup("handoff directory traverses a symlink or is not a directory"));
  // A link above the folder, whether the folder exists yet or not.
  fs::create_directories(tmp.path() / "real" / "Local");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "linked");
  const fs::path through = tmp.path() / "linked" / "Local" / "MorvaClone" / "Elevation";
  // Here MorvaClone does not exist yet behind the link, so the refusal has to come from checking
  // the existing ancestors before anything is made.
  EXPECT_EQ(error_of(handoff_folder_prepare(through)), symlink_text);
  EXPECT_FALSE(fs::exists(tmp.path() / "real" / "Local" / "MorvaClone")) << "nothing created through a link";

  // The folder itself a link.
  fs::create_directories(local / "MorvaClone" / "target");
  fs::create_directory_symlink(local / "MorvaClone" / "target", folder);
  EXPECT_EQ(error_of(handoff_folder_prepare(folder)), symlink_text);
  // The chain check alone gives the same answer as the full prepare.
  EXPECT_EQ(error_of(handoff_directory_chain_check(folder)), symlink_text);

  // A file where the folder should be.
  fs::remove(folder);
  // fs::remove above took away the link and not its target, so the name is free for a plain file.
  // A file gets the same text as a link.
  test::write_file(folder, "x");
  EXPECT_EQ(error_of(handoff_directory_chain_check(folder)), symlink_text);
}

}  // namespace
}  // namespace morva::elevation
