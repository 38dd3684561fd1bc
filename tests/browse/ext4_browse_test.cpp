// labels: root
// ext4 through the whole browse stack: a GPT disk with a clean ext4 partition
// and one that needs journal recovery, read from its seek-indexed Zstandard
// image and from a loop device presented as a disk. Listings match debugfs,
// extracted trees match the source, and the partition that needs recovery is
// refused without consent and read as it lies with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "browse/browse_fixture.hpp"
#include "browse/directory_listing.hpp"
#include "browse/disk_reader.hpp"
#include "browse/extraction.hpp"
#include "browse/presented_disk.hpp"
#include "core/cancellation.hpp"
#include "ext4_reader/ext4_image.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
namespace e4 = morva::test::ext4;

// Indexes into OpenedImage::partitions. They hold only while the clean partition is created as
// number 1 and the other as number 2, so a reordering of the sgdisk arguments must change these
// too.
constexpr std::size_t kClean = 0, kRecovery = 1;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kCleanStart = 2048;
constexpr std::uint64_t kCleanBytes = 64 * kMiB;
// The second partition starts where the first ends: 2048 + 64 MiB / 512 = 2048 + 131072 = sector
// 133120. The disk is then 65 MiB + 16 MiB + 1 MiB = 82 MiB, and the last MiB leaves room for the
// backup GPT.
constexpr std::uint64_t kRecoveryStart = kCleanStart + kCleanBytes / 512;
constexpr std::uint64_t kRecoveryBytes = 16 * kMiB;
constexpr std::uint64_t kDiskBytes = kRecoveryStart * 512 + kRecoveryBytes + kMiB;
// Both texts are 27 bytes long. The file's size is therefore the same with or without the journal,
// and only the bytes read back tell which version was used.
constexpr const char* kOnDisk = "the file as it lies on disk";
constexpr const char* kJournalled = "the file as the journal has";

// Files and folders whose permission bits extraction keeps, and the special
// bits it drops: path below "modes" -> (mode given, mode expected).
const std::map<std::string, std::pair<fs::perms, fs::perms>>& mode_cases() {
  using P = fs::perms;
  // The map's order matters: a folder's path sorts before the paths below it ("" before "private"
  // before "private/key"), so walking it backwards visits contents before their folder.
  static const std::map<std::string, std::pair<P, P>> cases = {
      {"secret", {P(0600), P(0600)}},          {"tool", {P(04755), P(0755)}},
      {"group", {P(02750), P(0750)}},          {"private", {P(0700), P(0700)}},
      {"private/key", {P(0400), P(0400)}},     {"shared", {P(03777), P(0777)}},
      {"shared/notes", {P(0664), P(0664)}},    {"", {P(0751), P(0751)}},
  };
  return cases;
}

// Makes the two folders first, then writes a file for each path that does not exist yet, and sets
// modes only in a second pass. A new folder in mode_cases() needs its own create_directories call
// here, or it becomes a file.
void modes_tree_make(const fs::path& modes) {
  fs::create_directories(modes / "private");
  fs::create_directories(modes / "shared");
  for (const auto& [rel, mode] : mode_cases()) {
    const fs::path p = rel.empty() ? modes : modes / rel;
    if (!fs::exists(p)) e4::put(p, "bytes of " + rel);
  }
  // Children first, so a folder's own bits never stop its filling.
  for (auto it = mode_cases().rbegin(); it != mode_cases().rend(); ++it)
    fs::permissions(it->first.empty() ? modes : modes / it->first, it->second.first);
}

// Paths of one shared test disk and its parts. The temporary folder is held by pointer because it
// is made only on first use, and it must live as long as the paths are read.
struct Ext4Disk {
  std::unique_ptr<morva::test::TempDir> dir;
  fs::path tree, clean, recovery, disk, stored;
  bool ready = false;
};

// Builds the disk once per process and hands the same one to each test. A failed step returns
// early with ready still false, and since tried is set before the work begins, later calls return
// that unfinished disk instead of building again. Callers must check ready before they use the
// paths.
const Ext4Disk& ext4_disk() {
  static Ext4Disk d;
  static bool tried = false;
  if (tried) return d;
  tried = true;
  d.dir = std::make_unique<morva::test::TempDir>();
  d.tree = d.dir->path() / "tree";
  d.clean = d.dir->path() / "clean.img";
  d.recovery = d.dir->path() / "recovery.img";
  d.disk = d.dir->path() / "disk.img";
  d.stored = d.dir->path() / "disk.dd.zst";
  e4::write_tree(d.tree, {.htrees = false});
  // The two folders sit on either side of the listing limit: 1000 entries must list, 1001 must be
  // refused.
  for (int count : {1000, 1001}) {
    const fs::path folder = d.tree / (count == 1000 ? "thousand" : "thousand1");
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) e4::put(folder / e4::numbered("f", i), "");
  }
  // The tree has to be complete before make_image, which fills the clean volume from it.
  modes_tree_make(d.tree / "modes");
  if (!e4::make_image(d.clean, d.tree, {.size = kCleanBytes})) return d;

  const fs::path small = d.dir->path() / "small";
  fs::create_directories(small);
  e4::put(small / "f", kOnDisk);
  morva::test::make_sparse_file(d.recovery, kRecoveryBytes);
  if (!e4::tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", small.string(), d.recovery.string()})) return d;
  // The journal takes whole filesystem blocks, so the text is padded with zeros to 4096 bytes, the
  // block size given to mkfs.ext4 above.
  std::string block(4096, '\0');
  std::copy_n(kJournalled, std::strlen(kJournalled), block.begin());
  morva::test::write_file(d.dir->path() / "block", block);
  // Finds the block that holds the data of /f, so that the transaction below targets exactly that
  // block.
  const std::string at = std::to_string(e4::debugfs_bmap(d.recovery, "/f"));
  // Opens the journal, writes one transaction with the new bytes for that block and closes it
  // without replaying it. The block itself still holds the old text, which is what leaves the
  // volume in need of recovery.
  if (!e4::debugfs_script(d.recovery, "jo -c\njw -b " + at + " " + (d.dir->path() / "block").string() + "\njc\n", true))
    return d;

  morva::test::make_sparse_file(d.disk, kDiskBytes);
  if (!morva::test::sgdisk_run(d.disk, {"-n", "1:" + std::to_string(kCleanStart) + ":+64M", "-t", "1:8300", "-c",
                                        "1:clean", "-n", "2:" + std::to_string(kRecoveryStart) + ":+16M", "-t",
                                        "2:8300", "-c", "2:journal"}))
    return d;
  // Each image is as large as its partition, so each filesystem fills its slot exactly. The
  // compressed copy below is made from the disk's bytes, so it has to come after both placements.
  if (!test::place_file(d.clean, d.disk, kCleanStart * 512) || !test::place_file(d.recovery, d.disk, kRecoveryStart * 512))
    return d;
  morva::test::make_image_set(d.stored, test::read_all(d.disk), {.format = imaging::ImageFormat::Zstandard});
  d.ready = true;
  return d;
}

// Opens the image anew on each call, so tests share the files but not an opened image. The caller
// has to check ready first.
Result<OpenedImage> stored() { return test::fixture_open_stored(ext4_disk().stored, kDiskBytes); }

// The listing debugfs gives, in the browse form (names decoded lossily).
std::map<std::string, BrowseEntry> debugfs_listing(const fs::path& image, const std::string& path) {
  // Keyed by the raw name debugfs gives. Symbolic links become Other, and whatever is neither a
  // folder nor a link becomes File. Only files get a size, with 0 where debugfs gives none.
  std::map<std::string, BrowseEntry> out;
  for (const auto& [name, e] : e4::debugfs_ls(image, path)) {
    if (name == "." || name == "..") continue;
    BrowseEntry b;
    b.name = name;
    const auto type = e4::type_of_mode(e.mode);
    b.kind = type == ext4_reader::Ext4FileType::Directory ? EntryKind::Folder
             : type == ext4_reader::Ext4FileType::Symlink ? EntryKind::Other
                                                          : EntryKind::File;
    if (b.kind == EntryKind::File) b.size_bytes = e.size.value_or(0);
    out[name] = b;
  }
  return out;
}

// Holds the checks that must come out the same from the compressed image and from the presented
// disk. Its ASSERT lines leave only this function, not the test that called it. Outputs get fixed
// names below scratch, so each call needs an empty scratch folder.
void expect_listings_and_trees(const OpenedImage& image, const fs::path& scratch) {
  const Ext4Disk& d = ext4_disk();
  ASSERT_EQ(image.partitions.size(), 2u);
  EXPECT_EQ(image.partitions[kClean].filesystem.tag, FilesystemKind::Tag::Ext4);
  EXPECT_EQ(image.partitions[kRecovery].filesystem.tag, FilesystemKind::Tag::Ext4NeedsRecovery);

  // The paths vary in form on purpose: the root, no leading slash, a backslash as separator, a
  // slash at both ends, and a folder exactly at the entry limit.
  for (const char* folder : {"/", "dir", "dir\\sub", "/chain/", "thousand"}) {
    auto listed = image_browser_list_directory(image, kClean, folder, false);
    ASSERT_TRUE(listed) << folder << ": " << listed.error().message();
    std::string debugfs_path = folder;
    // Brings the path into the form debugfs takes: "dir\sub" becomes "/dir/sub", "/chain/" becomes
    // "/chain", and "/" is stripped to nothing and then gets its slash back.
    for (char& c : debugfs_path)
      if (c == '\\') c = '/';
    while (!debugfs_path.empty() && debugfs_path.back() == '/') debugfs_path.pop_back();
    if (debugfs_path.empty() || debugfs_path.front() != '/') debugfs_path.insert(debugfs_path.begin(), '/');
    auto expected = debugfs_listing(d.clean, debugfs_path);
    // Names that are not UTF-8 come out with U+FFFD in place of each bad byte.
    if (expected.erase("caf\xe9")) expected["caf\xEF\xBF\xBD"] = {"caf\xEF\xBF\xBD", 12, EntryKind::File};
    // erase returns 0 in folders without this name, so the replacement is expected only where the
    // original was listed. Two bad bytes give two replacement characters, not one.
    if (expected.erase("\xff\xfe"))
      expected["\xEF\xBF\xBD\xEF\xBF\xBD"] = {"\xEF\xBF\xBD\xEF\xBF\xBD", 16, EntryKind::File};
    // The loop below looks up only what was listed, so a missing entry would pass it. Comparing
    // the sizes first catches that.
    ASSERT_EQ(listed->size(), expected.size()) << folder;
    for (const BrowseEntry& e : *listed) {
      ASSERT_TRUE(expected.contains(e.name)) << folder << ": " << e.name;
      EXPECT_EQ(e, expected.at(e.name)) << folder << ": " << e.name;
    }
  }
  // One entry too many fails the whole listing; no shortened list comes back.
  auto over = image_browser_list_directory(image, kClean, "thousand1", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "directory exceeds entry limit");
  auto file = image_browser_list_directory(image, kClean, "one", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "path is not a directory");
  EXPECT_EQ(image_browser_list_directory(image, kClean, "nothing", false).error().message(), "file not found");

  // A folder tree, a single file of 5 MiB, and a folder holding a link.
  const fs::path dir_out = scratch / "dir";
  auto done = image_entry_extract_to_folder(image, kClean, "/dir", dir_out, {}, {}, false);
  ASSERT_TRUE(done) << done.error().message();
  // Two files, one folder and 11 + 6 = 17 bytes, from "file in dir" and "deeper". The folder
  // counted is sub; the extracted top folder is not part of the count.
  EXPECT_EQ(*done, (ExtractionSummary{2, 1, 17}));
  EXPECT_EQ(morva::test::read_file(dir_out / "sub" / "g"), "deeper");
  EXPECT_EQ(morva::test::read_file(dir_out / "f"), "file in dir");
  const fs::path big_out = scratch / "big";
  auto big = image_entry_extract_to_folder(image, kClean, "big", big_out, {}, {}, false);
  ASSERT_TRUE(big) << big.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file contents.
  EXPECT_TRUE(morva::test::read_file(big_out) == morva::test::read_file(d.tree / "big"));
  auto sparse = image_entry_extract_to_folder(image, kClean, "sparse", scratch / "sparse", {}, {}, false);
  ASSERT_TRUE(sparse) << sparse.error().message();
  EXPECT_TRUE(morva::test::read_file(scratch / "sparse") == morva::test::read_file(d.tree / "sparse"));
  // Here the link is found inside a folder during the walk, and the error names the entry. Below,
  // the requested path is itself the link, which fails with a different message.
  auto link = image_entry_extract_to_folder(image, kClean, "x", scratch / "x", {}, {}, false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "cannot extract special entry l");
  auto top_link = image_entry_extract_to_folder(image, kClean, "self", scratch / "self", {}, {}, false);
  ASSERT_FALSE(top_link);
  EXPECT_EQ(top_link.error().message(), "special and symlink image entries cannot be extracted");

  // Needing recovery: refused without consent, read as it lies with it.
  auto refused = image_browser_list_directory(image, kRecovery, "/", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message(), "ext4 journal recovery is required; explicit as-is consent is required");
  auto as_is = image_browser_list_directory(image, kRecovery, "/", true);
  ASSERT_TRUE(as_is) << as_is.error().message();
  const fs::path f_out = scratch / "f";
  // Uses the same output path as the next call. Since outputs must be new, that call also depends
  // on the refusal leaving nothing at f_out.
  ASSERT_FALSE(image_entry_extract_to_folder(image, kRecovery, "f", f_out, {}, {}, false));
  auto f = image_entry_extract_to_folder(image, kRecovery, "f", f_out, {}, {}, true);
  ASSERT_TRUE(f) << f.error().message();
  // The old text shows that consent reads the volume without applying the journal; a replay would
  // give kJournalled.
  EXPECT_EQ(morva::test::read_file(f_out), kOnDisk);
}

TEST(Ext4Browse, StoredImageListsAndExtracts) {
  ASSERT_TRUE(ext4_disk().ready);
  auto image = stored();
  ASSERT_TRUE(image) << image.error().message();
  morva::test::TempDir scratch;
  expect_listings_and_trees(*image, scratch.path());
}

// An ext4 source's permission bits come along (a 0600 key stays 0600), the
// setuid, setgid and sticky bits never do.
TEST(Ext4Browse, AListingReadiesItsSubfoldersForTheNextRequest) {
  ASSERT_TRUE(ext4_disk().ready);
  test::expect_listings_readied(ext4_disk().stored, kDiskBytes, kClean, {""}, {"dir", "thousand", "chain", "dir/sub"});
}

TEST(Ext4Browse, ExtractionKeepsPermissionBitsButNeverTheSpecialOnes) {
  ASSERT_TRUE(ext4_disk().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  auto done = image_entry_extract_to_folder(*image, kClean, "modes", scratch / "modes", {}, {}, false);
  ASSERT_TRUE(done) << done.error().message();
  // permissions() includes the setuid, setgid and sticky bits, so the comparison fails if one of
  // them survives. The empty path checks the mode of the extracted top folder itself.
  for (const auto& [rel, mode] : mode_cases()) {
    const fs::path p = rel.empty() ? scratch / "modes" : scratch / "modes" / rel;
    EXPECT_EQ(fs::status(p).permissions(), mode.second) << rel;
  }
  // A file extracted alone has no folder walk around it, so its mode is checked separately: 04755
  // in the source, 0755 in the output.
  auto single = image_entry_extract_to_folder(*image, kClean, "modes/tool", scratch / "tool", {}, {}, false);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(fs::status(scratch / "tool").permissions(), fs::perms(0755));
}

TEST(Ext4Browse, CancelStopsTheCopyAtTheNextBlock) {
  ASSERT_TRUE(ext4_disk().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  // The first three questions are answered no and the fourth yes. A copy that asked fewer than
  // four times would finish, and ASSERT_FALSE would fail. The cancel is recognised by its payload,
  // not by its message.
  int asked = 0;
  auto r = image_entry_extract_to_folder(*image, kClean, "big", scratch / "big", {}, [&] { return ++asked > 3; }, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has_payload<OperationCancelled>()) << r.error().message();
}

TEST(Ext4Browse, PresentedDiskListsAndExtracts) {
  MORVA_REQUIRE_ROOT();
  const Ext4Disk& d = ext4_disk();
  ASSERT_TRUE(d.ready);
  std::string why;
  // Attached read-only because the other tests use the same disk file.
  auto loop = morva::test::LoopDevice::attach(d.disk, {.read_only = true}, &why);
  ASSERT_TRUE(loop) << why;
  const std::string serial = "EXT4BR-" + std::to_string(::getpid());
  morva::test::TempDir scratch;
  const int status = morva::test::run_in_private_mounts([&] {
    disk::LocalDisk disk;
    // present_sata_disk hands its result back through disk, so a fatal failure inside it has to
    // stop the lambda before disk is used.
    ASSERT_NO_FATAL_FAILURE(test::present_sata_disk(loop->name(), serial, "Ext4", disk));
    auto raw = disk::raw_disk_open(disk, false, false);
    ASSERT_TRUE(raw) << raw.error().message();
    auto reader = DiskReader::make(std::move(*raw));
    ASSERT_TRUE(reader) << reader.error().message();
    auto image = image_browser_open(std::make_unique<DiskReader>(std::move(*reader)), kDiskBytes, 512);
    ASSERT_TRUE(image) << image.error().message();
    expect_listings_and_trees(*image, scratch.path());
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::browse
