// Private folders of temporary copies: the name rule of a copy, the folder
// name and its mode, distinct folders for copies made at the same moment, the
// bounded attempts, and the guard removing the whole folder.
#include "browse/temp_preview_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;

// Checks temporary preview copies from the name to the removal. A table of names goes through the
// check and, where a name is refused, through creation as well, so the two must agree. The later
// tests make real folders below a test root or the system temporary folder, then swap the
// directory maker in TempPreviewPlace to count attempts without touching the disk. A folder
// belongs to its TempPreviewFile, so moving or dropping that object decides when the folder goes.
TEST(TempPreviewName, RefusedAndAcceptedNames) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {std::string(241, 'a'), false},
      {std::string(240, 'a'), true},
      {"CON.txt", false},
      {"com3", false},
      {"LPT9.log", false},
      {"nul", false},
      {"aux.tar.gz", false},
      {"report.", false},
      {"report ", false},
      {"a\tb", false},
      {"x\xC2\x85y", false},  // U+0085, a C1 control
      {"x\x7Fy", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"say \"hi\"", false},
      {"what?", false},
      {"bad\xFF", false},
      {"conin$.log", true},
      {"COM0", true},
      {"com10", true},
      {" CON", true},  // the stem is not trimmed
      {"COM\xC2\xB9", true},
      {"\xC3\x84rger.txt", true},
      {"Program Files", true},
      {".hidden", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = temp_preview_name_check(c.name);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), "file name cannot be used for a temporary preview");
      // Called with the default place, so a name that slipped past the check would make a folder
      // in the system temporary folder.
      EXPECT_FALSE(temp_preview_file_create(c.name));
    }
  }
}

TEST(TempPreviewFile, PrivateFoldersAreDistinctAndRemovedWithTheirGuard) {
  morva::test::TempDir root;
  // The empty second member leaves the directory maker unset, so real folders are made below the
  // test root.
  const TempPreviewPlace place{root.path(), {}};
  auto first = temp_preview_file_create("same.txt", place);
  auto second = temp_preview_file_create("same.txt", place);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->folder(), second->folder());
  // Pointers let one loop look at both guards without moving either, which would hand over a
  // folder.
  for (const TempPreviewFile* copy : {&*first, &*second}) {
    EXPECT_EQ(copy->folder().parent_path(), root.path());
    EXPECT_EQ(copy->file(), copy->folder() / "same.txt");
    const std::string name = copy->folder().filename().string();
    EXPECT_TRUE(name.starts_with("morva-preview-" + std::to_string(::getpid()) + "-")) << name;
    // lstat does not follow links, so a symbolic link in the folder's place fails the directory
    // check.
    struct stat st {};
    ASSERT_EQ(::lstat(copy->folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 0700 must be the
    // exact mode.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The whole folder goes, with what was written into it.
  const fs::path folder = first->folder();
  // The file's path becomes a directory with content, so removal has to be recursive.
  fs::create_directories(first->file() / "inner");
  morva::test::write_file(first->file() / "inner" / "data", "x");
  TempPreviewFile moved = std::move(*first);
  // This destroys the moved-from guard, which must leave the folder to its new owner.
  first = std::unexpected(Error(ErrorKind::Other, "moved"));
  EXPECT_TRUE(fs::exists(folder));
  temp_file_guard_drop(std::move(moved));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(second->folder()));
}

TEST(TempPreviewFile, SystemTemporaryFolderIsCanonical) {
  auto copy = temp_preview_file_create("x.bin");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->folder().parent_path(), fs::canonical(fs::temp_directory_path()));
}

TEST(TempPreviewFile, AttemptsAreBounded) {
  int calls = 0;
  std::vector<std::string> names;
  TempPreviewPlace exists{"/nonexistent-root", [&](const fs::path& p) -> Status {
                            ++calls;
                            names.push_back(p.filename().string());
                            return fail(ErrorKind::AlreadyExists, "exists");
                          }};
  auto r = temp_preview_file_create("a.txt", exists);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  // After the last attempt the kind is kept, but a general text replaces the maker's "exists".
  EXPECT_EQ(r.error().message(), "could not create a private preview directory");
  EXPECT_EQ(calls, 128);
  // Every attempt takes a fresh counter value.
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side, so unique reaches the end only if the 128 names differ.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());

  calls = 0;
  TempPreviewPlace denied{"/nonexistent-root", [&](const fs::path&) -> Status {
                            ++calls;
                            return fail(ErrorKind::PermissionDenied, "denied");
                          }};
  auto other = temp_preview_file_create("a.txt", denied);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "denied");
  // A permission error is not retried, and its own text is passed on.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace morva::browse
