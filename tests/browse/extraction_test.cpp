// labels: root
// Extraction from the real FAT32 and NTFS volumes of the browse fixture, read
// from the seek-indexed image and from a loop device presented as a disk:
// trees that match the source by per-file SHA-256, the name rules, new outputs
// only, parents that must be real folders, links planted while a walk runs,
// cancels, and the cleanup after a failure.
#include "browse/extraction.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "browse/browse_fixture.hpp"
#include "browse/directory_listing.hpp"
#include "browse/disk_reader.hpp"
#include "browse/presented_disk.hpp"
#include "browse/windows_names.hpp"
#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using test::browse_fixture;

// Partition indexes in the fixture image. The loops over both run the same checks on FAT32 and on
// NTFS.
constexpr std::size_t kFat = 0, kNtfs = 1;

Result<OpenedImage> stored() { return test::fixture_open_stored(browse_fixture().stored, test::kDiskBytes); }

// relative path -> SHA-256 of every file, "/" for every folder.
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  // Comparing two of these maps finds missing, extra and changed files, and empty folders too. "/"
  // can never be mistaken for a digest in hex. The root itself has no entry, so trees under
  // different top names can be equal.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory())
      out[rel] = "/";
    else
      out[rel] = sha256_digest_hex(sha256(test::read_all(e.path())));
  }
  return out;
}

// Counts what lies below root but not root itself, which is how extraction counts as well: the top
// folder it makes is not in its summary.
ExtractionSummary summary_of(const fs::path& root) {
  ExtractionSummary s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) {
      ++s.folders;
    } else {
      ++s.files;
      s.bytes += fs::file_size(e.path());
    }
  }
  return s;
}

// Takes cancel before progress, while image_entry_extract_to_folder takes progress before cancel.
// Consent to read a volume as it lies is fixed to false here.
Result<ExtractionSummary> extract(const OpenedImage& image, std::size_t part, const std::string& path,
                                  const fs::path& to, const ExtractionCancel& cancel = {},
                                  const ExtractionProgressSink& progress = {},
                                  const ExtractionCreatedHook& hook = {}) {
  return image_entry_extract_to_folder(image, part, path, to, progress, cancel, false, hook);
}

void expect_tree_extracts(const OpenedImage& image, const fs::path& scratch) {
  const fs::path source = browse_fixture().source / "tree";
  // Both partitions are compared with the same source tree. Each needs an output name of its own,
  // since an existing destination is refused.
  for (std::size_t part : {kFat, kNtfs}) {
    SCOPED_TRACE(part);
    const fs::path to = scratch / ("tree-" + std::to_string(part));
    auto done = extract(image, part, "/tree", to);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(tree_digests(to), tree_digests(source));
    EXPECT_EQ(*done, summary_of(source));
  }
}

TEST(WindowsNames, UnsafeNames) {
  // Device names count in any letter case, with an extension ("aux.txt"), with a space before the
  // dot ("Con .txt") and with a superscript digit (COM¹, LPT³). The rest hold characters Windows
  // forbids, among them a control character, the tab.
  for (const char* unsafe : {"aux.txt", "CON", "con", "Con .txt", "lpt5.log", "COM\xC2\xB9", "LPT\xC2\xB3.x", "NUL",
                             "conin$", "CONOUT$.a", "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "tab\there"})
    EXPECT_TRUE(windows_name_is_unsafe(unsafe)) << unsafe;
  // The near misses: only a single digit from 1 to 9 makes a port name, so COM0 and COM10 pass,
  // and \xC2\xB4 is an acute accent, not a superscript digit. In "x.con" the device name stands
  // after the dot, where it does not count.
  for (const char* safe : {"console", "COM0", "COM10", "LPT\xC2\xB4", "aux_x", "x.con", "a b", "\xC3\xA4rger", "prn1"})
    EXPECT_FALSE(windows_name_is_unsafe(safe)) << safe;
  struct Case {
    const char* name;
    const char* error;  // nullptr: accepted
  };
  // Two messages are kept apart. Empty names, dot names, and names with a colon or a separator are
  // unsafe in any image; a trailing dot or space and device names are refused under the Windows
  // rules.
  for (const Case& c : std::vector<Case>{{"ok.txt", nullptr},
                                         {"", "unsafe image filename"},
                                         {".", "unsafe image filename"},
                                         {"..", "unsafe image filename"},
                                         {"a:b", "unsafe image filename"},
                                         {"a\\b", "unsafe image filename"},
                                         {"x.", "unsafe Windows filename"},
                                         {"x ", "unsafe Windows filename"},
                                         {"aux.txt", "unsafe Windows filename"}}) {
    auto r = extraction_name_check(c.name);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(Extraction, TreesFromTheStoredImageMatchTheSource) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image) << image.error().message();
  morva::test::TempDir scratch;
  expect_tree_extracts(*image, scratch.path());
}

TEST(Extraction, TreesFromAPresentedDiskMatchTheSource) {
  MORVA_REQUIRE_ROOT();
  const auto& f = browse_fixture();
  ASSERT_TRUE(f.ready);
  std::string why;
  // Read-only, because the fixture's disk file is shared with the other tests.
  auto loop = morva::test::LoopDevice::attach(f.disk, {.read_only = true}, &why);
  ASSERT_TRUE(loop) << why;
  const std::string serial = "BROWSEX-" + std::to_string(::getpid());
  morva::test::TempDir scratch;
  const int status = morva::test::run_in_private_mounts([&] {
    disk::LocalDisk disk;
    // The helper fills disk through a reference, so the lambda must stop here if it fails;
    // otherwise an unfilled disk would be opened.
    ASSERT_NO_FATAL_FAILURE(test::present_sata_disk(loop->name(), serial, "Extract", disk));
    auto raw = disk::raw_disk_open(disk, false, false);
    ASSERT_TRUE(raw) << raw.error().message();
    auto reader = DiskReader::make(std::move(*raw));
    ASSERT_TRUE(reader) << reader.error().message();
    // The browser takes ownership of the reader, so it is moved out of its Result onto the heap
    // and must not be used through reader afterwards.
    auto image = image_browser_open(std::make_unique<DiskReader>(std::move(*reader)), test::kDiskBytes, 512);
    ASSERT_TRUE(image) << image.error().message();
    expect_tree_extracts(*image, scratch.path());
  });
  EXPECT_EQ(status, 0);
}

TEST(Extraction, SingleFilesAndTheirFinalReport) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  for (std::size_t part : {kFat, kNtfs}) {
    std::vector<ExtractionProgress> reports;
    const fs::path to = scratch / ("one-" + std::to_string(part));
    auto done = extract(*image, part, "tree\\b65537.bin", to, {},
                        [&](const ExtractionProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, (ExtractionSummary{1, 0, 65537}));
    EXPECT_EQ(test::read_all(to), test::read_all(browse_fixture().source / "tree" / "b65537.bin"));
    ASSERT_FALSE(reports.empty());
    const ExtractionProgress& last = reports.back();
    // Only the last report carries totals, and they equal what was done. Until then the totals are
    // unknown, which the loop below checks on each earlier report.
    EXPECT_EQ(last.total_bytes, std::optional<std::uint64_t>(last.bytes_done));
    EXPECT_EQ(last.total_files, std::optional<std::uint64_t>(last.files_done));
    EXPECT_EQ(last.bytes_done, 65537u);
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_FALSE(reports[i].total_bytes);
    // The copy alone, into an open output.
    morva::test::write_file(scratch / "copy", "");
    // O_WRONLY alone neither creates nor empties the file, which is why it is written empty just
    // before.
    const int fd = ::open((scratch / "copy").c_str(), O_WRONLY);
    std::uint64_t seen = 0;
    auto copied = image_file_copy(*image, part, "/tree/one.bin", fd, {}, [&](std::uint64_t n) { seen = n; }, false);
    ::close(fd);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, 1u);
    EXPECT_EQ(seen, 1u);
    struct Case {
      const char* path;
      ErrorKind kind;
      const char* error;
    };
    // The output descriptor is -1, so these errors have to come from looking up the path, before
    // anything is written. "tree/ONE.BIN" is not found although one.bin exists: a file's name must
    // match in case. The root and an inner folder give different kinds, IsADirectory and
    // Unsupported.
    for (const Case& c : std::vector<Case>{{"/", ErrorKind::IsADirectory, "image path is a directory"},
                                           {"tree/absent", ErrorKind::NotFound, "image file not found"},
                                           {"tree/ONE.BIN", ErrorKind::NotFound, "image file not found"},
                                           {"tree/a", ErrorKind::Unsupported, "image entry is not a regular file"}}) {
      auto r = image_file_copy(*image, part, c.path, -1, {}, {}, false);
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), c.kind) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
  // Extraction words this error differently from image_file_copy: "image path not found", since
  // the path may name a folder as well as a file. A failed lookup must not leave an output behind
  // either.
  auto missing = extract(*image, kFat, "tree/absent", scratch / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "image path not found");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(scratch / "absent"));
}

// Linux writes NTFS folders holding names that differ only in case
// (xt_connmark.h beside xt_CONNMARK.h): each comes out with its own bytes,
// whether its folder is extracted whole or the entry alone.
TEST(Extraction, NtfsNamesThatDifferOnlyInCaseKeepTheirOwnBytes) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  const fs::path source = browse_fixture().source / "cases";
  auto whole = extract(*image, kNtfs, "cases", scratch / "whole");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(tree_digests(scratch / "whole"), tree_digests(source));
  EXPECT_EQ(*whole, summary_of(source));
  // Numbers the outputs, so that entries whose names differ only in case do not meet in one
  // destination name.
  int singles = 0;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    const std::string rel = fs::relative(e.path(), source).string();
    SCOPED_TRACE(rel);
    const fs::path to = scratch / ("single-" + std::to_string(singles++));
    auto one = extract(*image, kNtfs, "cases/" + rel, to);
    ASSERT_TRUE(one) << one.error().message();
    // A folder entry is compared as a tree and skips the file copy below, which takes regular
    // files only.
    if (e.is_directory()) {
      EXPECT_EQ(tree_digests(to), tree_digests(e.path()));
      continue;
    }
    EXPECT_EQ(test::read_all(to), test::read_all(e.path()));
    // singles has already been raised here, so copy-1 belongs to single-0. The two prefixes keep
    // the names apart.
    const fs::path copy = scratch / ("copy-" + std::to_string(singles));
    morva::test::write_file(copy, "");
    const int fd = ::open(copy.c_str(), O_WRONLY);
    auto copied = image_file_copy(*image, kNtfs, "/cases/" + rel, fd, {}, {}, false);
    ::close(fd);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(test::read_all(copy), test::read_all(e.path()));
  }
  // Files and folders together. The count also proves that the loop ran, since an empty source
  // folder would pass every check inside it.
  EXPECT_EQ(singles, 8);
  // A folder typed in another case is still found when no name matches exactly.
  auto folded = extract(*image, kNtfs, "CASES/Dir", scratch / "folded");
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(tree_digests(scratch / "folded"), tree_digests(source / "Dir"));
}

// A folder of exactly 1000 files extracts whole, and its last file in index
// order alone: the walk to it examines 1000 entries, which the limit allows.
TEST(Extraction, AFolderOfExactlyThousandFilesExtractsWholeAndItsLastFileAlone) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  for (std::size_t part : {kFat, kNtfs}) {
    SCOPED_TRACE(part);
    const fs::path to = scratch / ("thousand-" + std::to_string(part));
    auto whole = extract(*image, part, "thousand", to);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->files, 1000u);
    EXPECT_EQ(tree_digests(to), tree_digests(browse_fixture().source / "thousand"));
    // The listing supplies the name that comes last, which cannot be assumed to be the highest
    // number. Its size check confirms that 1000 entries are still within the limit.
    auto listed = image_browser_list_directory(*image, part, "thousand", false);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1000u);
    const std::string last = listed->back().name;
    auto alone = extract(*image, part, "thousand/" + last, scratch / ("last-" + std::to_string(part)));
    ASSERT_TRUE(alone) << last << ": " << alone.error().message();
    EXPECT_EQ(alone->files, 1u);
  }
}

// A FAT32 volume made by mkfs.vfat and mcopy, then changed the way a damaged
// or hostile volume is: one file's short entry renamed "..", and a NUL unit
// put into another file's long name ("long name with nul.txt").
struct OddFatDisk {
  // Declared before the path that lies inside it. The files last as long as this object, so it
  // must outlive every image opened from disk.
  morva::test::TempDir dir;
  fs::path disk;
  std::uint64_t bytes = 0;
  bool ready = false;
};

// Overwrites the first match in place and returns false if there is none. from and to must be
// equally long, because replace puts to.size() bytes over the same number of old ones; other
// lengths would leave part of the old text. With long_entry set, matches outside a long-name
// directory entry are passed over.
bool bytes_replace(std::string& image, std::string_view from, std::string_view to, bool long_entry = false) {
  // FAT directory entries are 32 bytes long and aligned. For an entry at byte 64 the name starts
  // at 65, and 65 % 32 = 1; its attribute byte is at 65 - 1 + 11 = 75, where 0x0F marks a
  // long-name entry. The remainder is tested first, so at is at least 1 when the attribute is
  // read.
  for (std::size_t at = image.find(from); at != std::string::npos; at = image.find(from, at + 1)) {
    // A long-name entry holds its first five units from byte 1, its attributes at byte 11.
    if (long_entry && (at % 32 != 1 || (static_cast<unsigned char>(image[at - 1 + 11]) & 0x3F) != 0x0F)) continue;
    image.replace(at, to.size(), to);
    return true;
  }
  return false;
}

// Returns void and fills d through a reference because the ASSERT macros need a function without a
// return value. The caller wraps it in ASSERT_NO_FATAL_FAILURE.
void odd_fat_disk_make(OddFatDisk& d) {
  const fs::path odd = d.dir / "source" / "odd";
  fs::create_directories(odd);
  morva::test::write_file(odd / "plain.txt", "plain");
  morva::test::write_file(odd / "dotdot.txt", "a file whose entry says ..");
  morva::test::write_file(odd / "long name with nul.txt", "cut at the NUL");
  const fs::path fat = d.dir / "fat.img";
  morva::test::make_sparse_file(fat, 40 * test::kFixtureMiB);
  // FAT32 is forced, since at 40 MiB the tool could choose a smaller FAT type by itself.
  ASSERT_TRUE(morva::test::run_ok({"mkfs.vfat", "-F", "32", fat.string()}));
  auto copied = morva::test::run_child({"mcopy", "-s", "-Q", "-i", fat.string(), odd.string(), "::/"}, {},
                                       {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  std::string image = morva::test::read_file(fat);
  // A short entry stores its name as 8 + 3 bytes padded with spaces and without the dot, so
  // dotdot.txt is "DOTDOT  TXT". The replacement is two dots and nine spaces, again 11 bytes.
  ASSERT_TRUE(bytes_replace(image, "DOTDOT  TXT", "..         "));
  // The long name is stored in two-byte units, so the text contains zero bytes and the length 10
  // must be given; without it the string would end after "l". The fifth unit, the space after
  // "long", becomes NUL. Requiring a long-name entry keeps the change off the same bytes elsewhere
  // in the image.
  ASSERT_TRUE(bytes_replace(image, std::string("l\0o\0n\0g\0 \0", 10), std::string("l\0o\0n\0g\0\0\0", 10), true));
  morva::test::write_file(fat, image);
  // 1 MiB before the partition, 40 MiB for it and 1 MiB after it for the backup GPT. Sector 2048
  // times 512 is the first of these, where the volume is placed.
  d.bytes = 42 * test::kFixtureMiB;
  d.disk = d.dir / "disk.img";
  morva::test::make_sparse_file(d.disk, d.bytes);
  ASSERT_TRUE(morva::test::sgdisk_run(d.disk, {"-n", "1:2048:+40M", "-t", "1:0700"}));
  ASSERT_TRUE(test::place_file(fat, d.disk, 2048 * 512));
  d.ready = true;
}

// Names that cannot be written are never dropped unsaid: the ".." entry is
// skipped and the cut long name written as Linux reads it, and the summary
// counts and names both.
TEST(Extraction, NamesThatCannotBeWrittenAreCountedAndNamed) {
  OddFatDisk d;
  ASSERT_NO_FATAL_FAILURE(odd_fat_disk_make(d));
  // This image is the plain disk file; fixture_open_stored is given no compressed copy as in the
  // other tests.
  auto image = test::fixture_open_stored(d.disk, d.bytes);
  ASSERT_TRUE(image) << image.error().message();
  morva::test::TempDir scratch;
  auto done = extract(*image, 0, "odd", scratch / "odd");
  ASSERT_TRUE(done) << done.error().message();
  // Two of the three files are written: plain.txt and the one cut to "long". A renamed file counts
  // both as a file and as renamed, a skipped one only as skipped.
  EXPECT_EQ(done->files, 2u);
  EXPECT_EQ(done->skipped, 1u);
  EXPECT_EQ(done->renamed, 1u);
  EXPECT_EQ(morva::test::read_file(scratch / "odd" / "plain.txt"), "plain");
  EXPECT_EQ(morva::test::read_file(scratch / "odd" / "long"), "cut at the NUL");
  // The notes are compared whole and in order. The NUL is shown in them as a backslash and a zero,
  // so a note never holds the NUL itself.
  EXPECT_EQ(done->notes,
            (std::vector<std::string>{
                "Skipped /odd/..: the name cannot be written beside the folder's own . and ...",
                "Renamed /odd/long\\0name with nul.txt to long: the long name holds a NUL unit, which ends a name "
                "when it is read."}));
}

TEST(Extraction, NamesWindowsRefusesAndSpecialEntriesEndTheWalkAndLeaveNothing) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  // One bad name fails the whole folder. The missing output afterwards shows that the cleanup took
  // away the top folder too, not only what was in it.
  for (const test::UnsafeName& u : test::unsafe_names()) {
    const fs::path to = scratch / u.folder;
    auto r = extract(*image, kNtfs, std::string("unsafe/") + u.folder, to);
    ASSERT_FALSE(r) << u.name;
    EXPECT_EQ(r.error().message(), u.error) << u.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_FALSE(fs::exists(to)) << u.name;
  }
  // The same entry is tried alone and then through its folder. Alone it is refused by its kind,
  // and in the walk the message names the entry that stopped it.
  auto one = extract(*image, kNtfs, "special/point.dat", scratch / "point");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "special and symlink image entries cannot be extracted");
  EXPECT_EQ(one.error().kind(), ErrorKind::Unsupported);
  auto walk = extract(*image, kNtfs, "special", scratch / "special");
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), "cannot extract special entry point.dat");
  EXPECT_EQ(walk.error().kind(), ErrorKind::Unsupported);
  EXPECT_FALSE(fs::exists(scratch / "special"));
  // The FAT root holds a folder of 1001 entries: the walk fails there and removes what it made.
  auto root = extract(*image, kFat, "", scratch / "root");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "directory exceeds entry limit");
  EXPECT_FALSE(fs::exists(scratch / "root"));
  // Checks the whole scratch folder, so a leftover under any other name, such as a temporary file,
  // would fail here as well.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(Extraction, DestinationsAreNewAndTheirParentsRealFolders) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  // An existing file or folder is never opened or replaced.
  morva::test::write_file(scratch / "existing", "keep me");
  // A file and a folder are both tried against the same existing file, because each creates its
  // output in its own way. The contents are read again after each try to show that a refusal did
  // not empty the file.
  for (const char* path : {"tree/one.bin", "tree"}) {
    auto r = extract(*image, kFat, path, scratch / "existing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(morva::test::read_file(scratch / "existing"), "keep me");
  }
  // A parent reached through a symbolic link.
  fs::create_directories(scratch / "real");
  fs::create_symlink(scratch / "real", scratch / "link");
  // The link leads to a real, writable folder and is refused all the same. The check of real below
  // shows that nothing was created through the link before the refusal.
  auto linked = extract(*image, kFat, "tree", scratch / "link" / "out");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "destination parent is not a real directory");
  EXPECT_EQ(linked.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_TRUE(fs::is_empty(scratch / "real"));
  // A parent that is a file.
  auto under_file = extract(*image, kFat, "tree", scratch / "existing" / "out");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "destination parent is not a real directory");
  // A bare name has no parent part. It is refused rather than taken as a path in the current
  // folder.
  auto no_parent = extract(*image, kFat, "tree", "relative");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "destination has no parent");
  // A name the local filesystem cannot hold.
  auto too_long = extract(*image, kFat, "tree", scratch / std::string(300, 'n'));
  ASSERT_FALSE(too_long);
  // Only part of the message is compared: the system's text for a name over the limit, which 300
  // characters exceed on common Linux filesystems.
  EXPECT_NE(too_long.error().message().find("File name too long"), std::string::npos) << too_long.error().message();
}

TEST(Extraction, LinksPlantedDuringTheWalkAreNotFollowed) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside);
  morva::test::write_file(outside / "target", "must not change");
  const std::string target_digest = sha256_digest_hex(sha256(test::read_all(outside / "target")));

  // A link planted where the next file goes: the file is not created through it.
  const fs::path to = scratch / "planted";
  // The hook runs right after the top folder is made and before its contents are. Links are
  // planted under every name at the top of the tree, so the test does not depend on which entry
  // comes first. Creation has to fail on the existing link; opening it would change target.
  auto r = extract(*image, kNtfs, "tree", to, {}, {}, [&](const fs::path& made) {
    if (made == to)
      for (const char* name : {"b65535.bin", "b65536.bin", "b65537.bin", "empty.bin", "one.bin", "random5m.bin",
                               "sparse.bin", "a", "Program Files"})
        fs::create_symlink(outside / "target", to / name);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists) << r.error().message();
  EXPECT_EQ(sha256_digest_hex(sha256(test::read_all(outside / "target"))), target_digest);

  // A folder swapped for a link to another folder after it was made: what
  // belongs in it still goes into the folder that was made.
  const fs::path swapped = scratch / "swapped";
  // The hook moves the new folder "a" away and puts a link to outside at its old path. A walk that
  // went by path would now write into outside. The extraction has to succeed with deep.txt below
  // a.moved, which works only if the walk keeps to the folder it made.
  auto s = extract(*image, kFat, "tree", swapped, {}, {}, [&](const fs::path& made) {
    if (made == swapped / "a") {
      fs::rename(made, swapped / "a.moved");
      fs::create_symlink(outside, made);
    }
  });
  ASSERT_TRUE(s) << s.error().message();
  // outside still holds its one file, target, so nothing was added through the link.
  EXPECT_EQ(tree_digests(outside).size(), 1u);
  EXPECT_EQ(morva::test::read_file(swapped / "a.moved" / "b" / "c" / "deep.txt"), "three levels down");
  EXPECT_EQ(sha256_digest_hex(sha256(test::read_all(outside / "target"))), target_digest);
}

TEST(Extraction, ACancelStopsWithinOneBlockAndLeavesNothing) {
  ASSERT_TRUE(browse_fixture().ready);
  auto image = stored();
  ASSERT_TRUE(image);
  morva::test::TempDir scratch;
  for (std::size_t part : {kFat, kNtfs}) {
    for (const char* path : {"tree/random5m.bin", "tree"}) {
      SCOPED_TRACE(path);
      std::atomic<bool> flag{false};
      std::uint64_t last_done = 0;
      std::uint64_t at_cancel = 0;
      // The same destination serves all four runs. As outputs must be new, each run also depends
      // on the one before having left nothing.
      const fs::path to = scratch / "cancelled";
      auto r = extract(*image, part, path, to, [&] { return flag.load(); },
                       [&](const ExtractionProgress& p) {
                         last_done = p.bytes_done;
                         // Raises the flag once, at the first report of three blocks or more, and
                         // notes the count; the test of flag keeps later reports from moving
                         // at_cancel. If the reports never got that far, the extraction would
                         // succeed and ASSERT_FALSE(r) would fail.
                         if (!flag && p.bytes_done >= 3 * kCopyBlockBytes) {
                           flag = true;
                           at_cancel = p.bytes_done;
                         }
                       });
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_operation_cancelled(r.error())) << r.error().message();
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      // No report after the flag may show more bytes, so the copy stopped before it finished
      // another block.
      EXPECT_EQ(last_done, at_cancel);
      EXPECT_FALSE(fs::exists(to));
    }
  }
}

}  // namespace
}  // namespace morva::browse
