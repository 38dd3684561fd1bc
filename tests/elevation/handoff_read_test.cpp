// labels: unit root
#include "elevation/handoff_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "elevation/handoff_folder.hpp"
#include "platform/handoff_private_folder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::elevation {
namespace {

namespace fs = std::filesystem;
namespace pf = morva::platform;

// Runs handoff_request_read on real files in a prepared private folder and checks both the answer
// and whether the file is still there afterwards. The fixture builds the folder and write_handoff
// places a file the reader accepts, after which the tests vary its content, kind, owner, access or
// the path leading to it. A successful read removes the file and a refused one leaves it, so a
// test writes the file again after a success and repairs or removes it after a refusal.
const std::string kName = "handoff-0123456789abcdef.json";
const std::string kValid = R"({"version":1,"operation":"disk_to_disk"})";

std::optional<ElevationError> error_of(const ElevationResult<ElevationRequest>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class HandoffRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The tail from AppData on must match what the path check demands, or each read would be
    // refused before the file is looked at.
    folder = tmp.path() / "u" / "AppData" / "Local" / "MorvaClone" / "Elevation";
    auto prepared = handoff_folder_prepare(folder);
    // A fatal failure in SetUp keeps the test body from running on a folder that was never
    // prepared.
    ASSERT_TRUE(prepared) << elevation_error_display(prepared.error());
    path = folder / kName;
  }
  // Writes a hand-off file the way the starting window does.
  void write_handoff(const std::string& bytes, const std::string& name = kName) {
    auto dir = pf::folder_open_nofollow(folder);
    ASSERT_TRUE(dir);
    auto file = pf::file_create_new_in(*dir, name, 0600);
    ASSERT_TRUE(file) << file.error().message();
    // The file is secured while still empty, so the request's text never lies in a file with other
    // access rights.
    ASSERT_TRUE(handoff_file_secure(*file));
    ASSERT_TRUE(platform::file_write_all(*file, bytes));
  }
  test::TempDir tmp;
  fs::path folder;
  fs::path path;
};

TEST_F(HandoffRead, SizeLimitAndRemovalAndSecondRead) {
  // kValid has 40 characters, so 65496 blanks bring the file to exactly 65536 bytes. The reader
  // allows trailing blanks, which leaves the size as the only thing under test.
  std::string exact = kValid + std::string(65536 - kValid.size(), ' ');
  write_handoff(exact);
  auto read = handoff_request_read(path);
  ASSERT_TRUE(read) << elevation_error_display(read.error());
  EXPECT_EQ(read->operation, ElevationOperation::DiskToDisk);
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "a read hand-off is removed";

  auto second = handoff_request_read(path);
  ASSERT_FALSE(second);
  // A file that is gone is a failed hand-off carrying the system's error text, not an invalid
  // setup, so a caller can tell the two apart.
  EXPECT_EQ(second.error().kind, ElevationError::Kind::HandoffFailed);
  EXPECT_NE(second.error().text.find("No such file or directory"), std::string::npos) << second.error().text;

  // One more blank makes 65537 bytes. The JSON is still valid, so the refusal comes from the size
  // alone.
  write_handoff(exact + " ");
  EXPECT_EQ(error_of(handoff_request_read(path)), ElevationError::invalid_setup("file type or size is invalid"));
  EXPECT_TRUE(fs::exists(path)) << "a refused hand-off stays";
}

TEST_F(HandoffRead, ContentRefusals) {
  struct Case {
    std::string bytes;
    ElevationError expected;
  };
  // The first two requests parse well but name operations that need no elevation. The malformed
  // ones share a single text, whatever the fault in the JSON. An empty file gets that text too, so
  // it passes the size check and fails only in the reader.
  const std::vector<Case> cases = {
      {R"({"version":1,"operation":"restore_file"})", ElevationError::not_required()},
      {R"({"version":1,"operation":"browse_image"})", ElevationError::not_required()},
      {R"({"version":2,"operation":"disk_to_disk"})", ElevationError::invalid_setup("unsupported version")},
      {R"({"version":1,"operation":"disk_to_disk","extra":1})", ElevationError::invalid_setup("request is malformed")},
      {R"({"version":1,"operation":"disk_to_disk")", ElevationError::invalid_setup("request is malformed")},
      {R"({"version":1,"operation":"disk_to_disk",})", ElevationError::invalid_setup("request is malformed")},
      {"", ElevationError::invalid_setup("request is malformed")},
  };
  for (const Case& c : cases) {
    write_handoff(c.bytes);
    EXPECT_EQ(error_of(handoff_request_read(path)), c.expected) << c.bytes;
    EXPECT_TRUE(fs::exists(path)) << c.bytes;
    // The refused file is still in place, and the next case writes under the same name.
    fs::remove(path);
  }
}

TEST_F(HandoffRead, LinkFifoAndFolderAreRefusedWithoutFollowingOrHanging) {
  // A link named like a hand-off file, to a valid private request elsewhere.
  const fs::path target = folder / "handoff-1111111111111111.json";
  // The target has a valid name and content of its own, so only the link can be the reason for the
  // refusal.
  write_handoff(kValid, target.filename());
  fs::create_symlink(target, path);
  auto linked = handoff_request_read(path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ElevationError::Kind::InvalidSetup);
  EXPECT_TRUE(fs::exists(target)) << "the link's target is never read or removed";
  fs::remove(path);

  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // blocking open would hang the test. Mode 0600 and root as owner leave the file type as the only
  // thing wrong.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(error_of(handoff_request_read(path)), ElevationError::invalid_setup("file type or size is invalid"));
  fs::remove(path);

  fs::create_directory(path);
  ::chmod(path.c_str(), 0700);
  EXPECT_EQ(error_of(handoff_request_read(path)), ElevationError::invalid_setup("file type or size is invalid"));
  fs::remove(path);
}

TEST_F(HandoffRead, OwnershipAndPrivacy) {
  write_handoff(kValid);
  // Only the file changes hands while the folder stays with root, and it is this mismatch that is
  // refused.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(handoff_request_read(path)), ElevationError::invalid_setup("handoff owner does not match its store"));
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(error_of(handoff_request_read(path)), ElevationError::invalid_setup("handoff ACL is not private"));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // The file is private by its plain mode again, so this refusal comes from the added ACL entry.
  ASSERT_TRUE(test::run_ok({"setfacl", "-m", "u:nobody:r", path.string()}));
  EXPECT_EQ(error_of(handoff_request_read(path)), ElevationError::invalid_setup("handoff ACL is not private"));
  ASSERT_TRUE(test::run_ok({"setfacl", "-b", path.string()}));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // A folder and file that belong to another user are read when both are private
  // to that user: the elevated reader need not be the writer.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // The same file owner was refused above; with the folder now given to the same user, the two
  // match and the read succeeds.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(handoff_request_read(path));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(HandoffRead, ShapeAndChainBeforeAnythingIsOpened) {
  write_handoff(kValid);
  // Another spelling of the same folder through a link above it.
  fs::create_directory_symlink(tmp.path() / "u", tmp.path() / "v");
  // Leads to the very file just written, so only the link "v" in the path differs from a readable
  // one.
  const fs::path via_link = tmp.path() / "v" / "AppData" / "Local" / "MorvaClone" / "Elevation" / kName;
  EXPECT_EQ(error_of(handoff_request_read(via_link)),
            ElevationError::invalid_setup("handoff directory traverses a symlink or is not a directory"));
  EXPECT_EQ(error_of(handoff_request_read(tmp.path() / kName)),
            ElevationError::invalid_setup("handoff is outside the private application directory"));
  // No file of this name exists, yet the answer is about the name and not a missing file, so the
  // name is checked before any open.
  EXPECT_EQ(error_of(handoff_request_read(folder / "handoff-0123456789abcdef.json.bak")),
            ElevationError::invalid_setup("handoff filename is invalid"));
  EXPECT_TRUE(fs::exists(path));

  // handoff_file_remove removes only what passes the checks.
  handoff_file_remove(via_link);
  EXPECT_TRUE(fs::exists(path));
  // Group read access is enough to make the file not private, and then handoff_file_remove leaves
  // it alone.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  handoff_file_remove(path);
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // With the mode back at 0600 the same call removes the file, so it was the mode that held it
  // back before.
  handoff_file_remove(path);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace morva::elevation
