// labels: root
// Listing folders of real FAT32 and NTFS volumes (mkfs.vfat + mtools, mkntfs +
// ntfs-3g) placed in one sgdisk GPT disk and stored as a seek-indexed
// Zstandard image: the path rules (refused before anything is read), the
// entry limits, the sort, and listings that match mtools' copy and a
// read-only ntfs-3g mount in names, kinds and sizes.
#include "browse/directory_listing.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <set>

#include "browse/browse_fixture.hpp"
#include "browse/image_path.hpp"
#include "support/loop_device.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using test::browse_fixture;

constexpr std::size_t kFat = 0, kNtfs = 1;

const test::BrowseFixture& ready_fixture() {
  const auto& f = browse_fixture();
  EXPECT_TRUE(f.ready) << "the browse fixture could not be built";
  return f;
}

Result<OpenedImage> stored() { return test::fixture_open_stored(browse_fixture().stored, test::kDiskBytes); }

// A stream over a file that counts its reads.
struct CountingFile final : BrowseStream {
  explicit CountingFile(const fs::path& p, int* counter) : inner(p), reads(counter) {}
  test::FileStream inner;
  int* reads;
  Result<std::uint64_t> seek(SeekFrom w, std::int64_t o) override { return inner.seek(w, o); }
  Result<std::size_t> read(std::span<std::uint8_t> b) override {
    ++*reads;
    return inner.read(b);
  }
};

// name -> (kind, size) of a listing.
using Shape = std::map<std::string, std::pair<EntryKind, std::optional<std::uint64_t>>>;

Shape shape_of(const std::vector<BrowseEntry>& entries) {
  Shape s;
  for (const auto& e : entries) s[e.name] = {e.kind, e.size_bytes};
  return s;
}

Shape shape_of_local(const fs::path& folder) {
  Shape s;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_directory())
      s[e.path().filename().string()] = {EntryKind::Folder, std::nullopt};
    else
      s[e.path().filename().string()] = {EntryKind::File, fs::file_size(e.path())};
  }
  return s;
}

// A read-only ntfs-3g mount of the NTFS volume, unmounted when dropped.
struct NtfsReadOnlyMount {
  explicit NtfsReadOnlyMount(const fs::path& volume, const fs::path& at) : path(at) {
    fs::create_directories(at);
    mounted = morva::test::run_ok({"ntfs-3g", "-o", "ro", volume.string(), at.string()}).has_value();
  }
  ~NtfsReadOnlyMount() {
    if (mounted) ::umount(path.c_str());
  }
  fs::path path;
  bool mounted = false;
};

TEST(ImagePath, RulesAndNormalForm) {
  struct Case {
    std::string path;
    const char* normalized;  // nullptr: refused
    const char* error;
  };
  std::string components_129, components_128;
  for (int i = 0; i < 129; ++i) components_129 += "/d";
  for (int i = 0; i < 128; ++i) components_128 += "/d";
  const std::vector<Case> cases = {
      {"", "", nullptr},
      {"/", "", nullptr},
      {"a\\b", "a/b", nullptr},
      {"/a//b/", "a//b", nullptr},
      {"\\\\a\\b\\", "a/b", nullptr},
      {"a/../b", nullptr, "directory path contains an unsupported component"},
      {"a/./b", nullptr, "directory path contains an unsupported component"},
      {"..", nullptr, "directory path contains an unsupported component"},
      {"c:/x", nullptr, "directory path contains an unsupported component"},
      {std::string("a/b\0c", 5), nullptr, "directory path contains an unsupported component"},
      {components_128, components_128.c_str() + 1, nullptr},
      {components_129, nullptr, "directory path contains an unsupported component"},
      {std::string(4096, 'x'), nullptr, nullptr},
      {std::string(4097, 'x'), nullptr, "directory path exceeds size limit"},
      {"a..b/.c", "a..b/.c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    auto n = image_path_normalize(c.path);
    if (c.error) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.error);
      EXPECT_EQ(n.error().kind(), ErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(n) << n.error().message();
      if (c.normalized) {
        EXPECT_EQ(*n, c.normalized);
      }
    }
  }
  EXPECT_EQ(image_path_split("a/b/c"), (std::pair<std::string, std::string>{"a/b", "c"}));
  EXPECT_EQ(image_path_split("c"), (std::pair<std::string, std::string>{"", "c"}));
}

TEST(DirEntriesSort, FoldersFirstByFullLowerCaseThenPosition) {
  auto file = [](const char* n) { return BrowseEntry{n, 1, EntryKind::File}; };
  auto folder = [](const char* n) { return BrowseEntry{n, std::nullopt, EntryKind::Folder}; };
  std::vector<BrowseEntry> entries = {file("b"), folder("Z"), file("A"), folder("a")};
  dir_entries_sort(entries);
  EXPECT_EQ(entries, (std::vector<BrowseEntry>{folder("a"), folder("Z"), file("A"), file("b")}));
  // Full Unicode lower-casing (Ä with ä), ties kept in their order, Other among files.
  std::vector<BrowseEntry> more = {file("\xC3\xA4rger"), BrowseEntry{"link", std::nullopt, EntryKind::Other},
                                   file("\xC3\x84RGER"), file("Zeta")};
  dir_entries_sort(more);
  EXPECT_EQ(more[0].name, "link");
  EXPECT_EQ(more[1].name, "Zeta");
  EXPECT_EQ(more[2].name, "\xC3\xA4rger");
  EXPECT_EQ(more[3].name, "\xC3\x84RGER");
}

TEST(DirectoryListing, BadPathsAndIndexesAreRefusedBeforeAnythingIsRead) {
  const auto& f = ready_fixture();
  ASSERT_TRUE(f.ready);
  int reads = 0;
  auto opened = image_browser_open(std::make_unique<CountingFile>(f.disk, &reads), test::kDiskBytes, 512);
  ASSERT_TRUE(opened) << opened.error().message();
  const int after_open = reads;
  std::string long_path(4097, 'x');
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "d/";
  for (std::size_t part : {kFat, kNtfs})
    for (const std::string& bad : {std::string(".."), std::string("."), std::string("tree/../tree"),
                                   std::string("c:/x"), deep, long_path}) {
      auto r = image_browser_list_directory(*opened, part, bad, false);
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    }
  auto out_of_range = image_browser_list_directory(*opened, 2, "/", false);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "partition index is out of range");
  EXPECT_EQ(reads, after_open);
}

TEST(DirectoryListing, FatListingsMatchMtools) {
  const auto& f = ready_fixture();
  ASSERT_TRUE(f.ready);
  auto opened = stored();
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->partitions.size(), 2u);
  ASSERT_EQ(opened->partitions[kFat].filesystem.tag, FilesystemKind::Tag::Fat32);
  morva::test::TempDir out;
  ASSERT_TRUE(morva::test::run_child({"mcopy", "-s", "-n", "-i", f.fat.string(), "::/tree", "::/thousand",
                                      out.path().string()},
                                     {}, {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}})
                  .exit_code == 0);
  for (const char* folder : {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/Program Files", "thousand"}) {
    SCOPED_TRACE(folder);
    auto listed = image_browser_list_directory(*opened, kFat, folder, false);
    ASSERT_TRUE(listed) << listed.error().message();
    Shape oracle = shape_of_local(out.path() / folder);
    // ärger is stored as the short name ÄRGER with the lower-case bit, which
    // mtools applies to ASCII letters only.
    if (auto it = oracle.find("\xC3\x84rger"); it != oracle.end()) {
      oracle["\xC3\xA4rger"] = it->second;
      oracle.erase(it);
    }
    EXPECT_EQ(shape_of(*listed), oracle);
  }
  auto root = image_browser_list_directory(*opened, kFat, "/", false);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(shape_of(*root), (Shape{{"tree", {EntryKind::Folder, std::nullopt}},
                                    {"thousand", {EntryKind::Folder, std::nullopt}},
                                    {"thousand1", {EntryKind::Folder, std::nullopt}}}));
  // Separators of both kinds, doubled and at the ends, and ASCII case.
  auto plain = image_browser_list_directory(*opened, kFat, "tree/a/b", false);
  ASSERT_TRUE(plain);
  for (const char* same : {"tree\\a\\b", "/tree//a/b/", "TREE/A/B"}) {
    auto r = image_browser_list_directory(*opened, kFat, same, false);
    ASSERT_TRUE(r) << same << ": " << r.error().message();
    EXPECT_EQ(*r, *plain) << same;
  }
  auto thousand = image_browser_list_directory(*opened, kFat, "thousand", false);
  ASSERT_TRUE(thousand);
  EXPECT_EQ(thousand->size(), 1000u);
  auto over = image_browser_list_directory(*opened, kFat, "thousand1", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "directory exceeds entry limit");
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData);
  auto missing = image_browser_list_directory(*opened, kFat, "nowhere", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidData);
}

TEST(DirectoryListing, NtfsListingsMatchAReadOnlyMount) {
  const auto& f = ready_fixture();
  ASSERT_TRUE(f.ready);
  auto opened = stored();
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->partitions[kNtfs].filesystem.tag, FilesystemKind::Tag::Ntfs);
  morva::test::TempDir scratch;
  NtfsReadOnlyMount mount(f.ntfs, scratch / "mnt");
  ASSERT_TRUE(mount.mounted);
  // The root too: the volume's metadata files are left out, as the mount leaves them out.
  for (const char* folder : {"", "tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/Program Files", "thousand"}) {
    SCOPED_TRACE(folder);
    auto listed = image_browser_list_directory(*opened, kNtfs, folder, false);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(shape_of(*listed), shape_of_local(mount.path / folder));
  }
  // Only ASCII letters fold: "program files" finds "Program Files", ÄRGER does not find ärger.
  auto folded = image_browser_list_directory(*opened, kNtfs, "TREE/program files", false);
  ASSERT_TRUE(folded) << folded.error().message();
  ASSERT_EQ(folded->size(), 1u);
  EXPECT_EQ((*folded)[0].name, "readme.txt");
  auto umlaut = image_browser_list_directory(*opened, kNtfs, "tree/\xC3\x84RGER", false);
  ASSERT_FALSE(umlaut);
  EXPECT_EQ(umlaut.error().message(), "directory not found");
  EXPECT_EQ(umlaut.error().kind(), ErrorKind::NotFound);
  auto file_as_folder = image_browser_list_directory(*opened, kNtfs, "tree/one.bin", false);
  ASSERT_FALSE(file_as_folder);
  EXPECT_EQ(file_as_folder.error().message(), "path is not a directory");
  EXPECT_EQ(file_as_folder.error().kind(), ErrorKind::NotADirectory);
  // The entry limits: 1000 listed, 1001 refused; a walk examines fewer than 1000 entries.
  auto thousand = image_browser_list_directory(*opened, kNtfs, "thousand", false);
  ASSERT_TRUE(thousand) << thousand.error().message();
  EXPECT_EQ(thousand->size(), 1000u);
  auto over = image_browser_list_directory(*opened, kNtfs, "thousand1", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "directory exceeds entry limit");
  // A walk agrees with the listing: the 1000th entry in index order is still
  // reached (a file, so it is not a folder to list), only a 1001st examined
  // entry is refused: the last of "thousand1" in index order, which is the
  // order the mount reads the folder in.
  for (const std::size_t i : {std::size_t{998}, std::size_t{999}}) {
    auto reached = image_browser_list_directory(*opened, kNtfs, "thousand/" + (*thousand)[i].name, false);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().message(), "path is not a directory") << i;
  }
  std::string last_examined;
  for (const auto& e : fs::directory_iterator(mount.path / "thousand1")) last_examined = e.path().filename().string();
  auto late = image_browser_list_directory(*opened, kNtfs, "thousand1/" + last_examined, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "directory traversal exceeds entry limit");
  EXPECT_EQ(late.error().kind(), ErrorKind::InvalidData);
  // DOS aliases stay hidden; a reparse point is Other without a size.
  auto special = image_browser_list_directory(*opened, kNtfs, "special", false);
  ASSERT_TRUE(special) << special.error().message();
  EXPECT_EQ(shape_of(*special), (Shape{{"Long File Name.txt", {EntryKind::File, 7}},
                                       {"point.dat", {EntryKind::Other, std::nullopt}}}));
}

// A listing readies its subfolders for the requests that list them: after
// the browser's listings of the root and of "tree" (each request with a
// reader of its own, as the worker opens them), a reader that only reads
// what they kept lists the subfolders (a 1000-entry folder among them), the
// subfolders of those ("tree/a/b") and the MFT records of their entries
// without decoding one frame, and lists what a plain reader lists.
TEST(DirectoryListing, AListingReadiesItsSubfoldersForTheNextRequest) {
  const auto& f = ready_fixture();
  ASSERT_TRUE(f.ready);
  for (const std::size_t part : {kFat, kNtfs}) {
    SCOPED_TRACE(part == kFat ? "FAT32" : "NTFS");
    test::expect_listings_readied(f.stored, test::kDiskBytes, part, {"", "tree"},
                                  {"thousand", "tree/a", "tree/Program Files", "tree/a/b"});
  }
}

TEST(DirectoryListing, ConsentAndUnsupportedRules) {
  const auto& f = ready_fixture();
  ASSERT_TRUE(f.ready);
  auto opened = stored();
  ASSERT_TRUE(opened);
  OpenedImage image = std::move(*opened);
  struct Case {
    FilesystemKind kind;
    bool consent;
    ErrorKind error_kind;
    const char* error;
  };
  using Tag = FilesystemKind::Tag;
  const std::vector<Case> cases = {
      {FilesystemKind::unsupported("exFAT"), false, ErrorKind::Unsupported,
       "filesystem is recognized as unsupported for read-only browsing"},
      {{Tag::Ext4NeedsRecovery, {}}, false, ErrorKind::PermissionDenied,
       "ext4 journal recovery is required; explicit as-is consent is required"},
      // A FAT volume read as ext4 (with consent, as it lies): the reader's refusal as invalid data.
      {{Tag::Ext4NeedsRecovery, {}}, true, ErrorKind::InvalidData, "corrupt filesystem: invalid superblock magic"},
      {{Tag::Ext4, {}}, false, ErrorKind::InvalidData, "corrupt filesystem: invalid superblock magic"},
      // A FAT volume read as NTFS: the library's refusal is shown as invalid data.
      {{Tag::Ntfs, {}}, false, ErrorKind::InvalidData, nullptr},
  };
  for (const Case& c : cases) {
    image.partitions[kFat].filesystem = c.kind;
    auto r = image_browser_list_directory(image, kFat, "/", c.consent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.error_kind);
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace morva::browse
