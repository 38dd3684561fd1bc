// The filesystems the listing and extraction tests browse, made once per test
// program by the standard tools: a FAT32 volume from mkfs.vfat filled with
// mtools, an NTFS volume from mkntfs filled through a read-write ntfs-3g
// mount (reparse points and DOS aliases set with setfattr), both placed in one
// sgdisk GPT disk, and that disk stored as a seek-indexed Zstandard image.
//
// Both volumes hold the same tree under "tree": files of 0 B, 1 B, 64 KiB - 1,
// 64 KiB and 64 KiB + 1, 5 MiB of random bytes, a sparse file, ÄRGER.txt and
// ärger, three folder levels and "Program Files"; beside it "thousand" (1000
// files) and "thousand1" (1001). The NTFS volume also holds names Windows
// refuses (one per folder under "unsafe"), a reparse point, a file with a
// DOS alias, and under "cases" names that differ only in case, as ntfs-3g
// writes them on Linux (files and folders; the source has them too).
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browse/browse_streams.hpp"
#include "browse/browser_worker.hpp"
#include "browse/directory_listing.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/image_reader.hpp"
#include "imaging/image_set_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse::test {

inline constexpr std::uint64_t kFixtureMiB = 1 << 20;
inline constexpr std::uint64_t kFatStartSector = 2048;
inline constexpr std::uint64_t kFatBytes = 64 * kFixtureMiB;
inline constexpr std::uint64_t kNtfsStartSector = kFatStartSector + kFatBytes / 512;
inline constexpr std::uint64_t kNtfsBytes = 48 * kFixtureMiB;
inline constexpr std::uint64_t kDiskBytes = (kNtfsStartSector * 512) + kNtfsBytes + kFixtureMiB;

// The names the NTFS volume holds under "unsafe/<folder>/<name>" and the error each gives.
struct UnsafeName {
  const char* folder;
  const char* name;
  const char* error;
};
inline const std::vector<UnsafeName>& unsafe_names() {
  static const std::vector<UnsafeName> names = {
      {"aux", "aux.txt", "unsafe Windows filename"},   {"con", "CON", "unsafe Windows filename"},
      {"lpt5", "lpt5.log", "unsafe Windows filename"}, {"com", "COM\xC2\xB9", "unsafe Windows filename"},
      {"dot", "x.", "unsafe Windows filename"},        {"space", "x ", "unsafe Windows filename"},
      {"colon", "a:b", "unsafe image filename"},
  };
  return names;
}

struct BrowseFixture {
  std::unique_ptr<morva::test::TempDir> dir;
  std::filesystem::path source;  // the local tree copied into both volumes
  std::filesystem::path fat;     // the FAT32 volume alone
  std::filesystem::path ntfs;    // the NTFS volume alone
  std::filesystem::path disk;    // the raw GPT disk
  std::filesystem::path stored;  // the disk as a seek-indexed Zstandard image
  bool ready = false;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline void source_tree_make(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "Program Files");
  write_bytes(tree / "empty.bin", "");
  write_bytes(tree / "one.bin", "1");
  write_bytes(tree / "b65535.bin", morva::test::random_bytes(65535, 2));
  write_bytes(tree / "b65536.bin", morva::test::random_bytes(65536, 3));
  write_bytes(tree / "b65537.bin", morva::test::random_bytes(65537, 4));
  write_bytes(tree / "random5m.bin", morva::test::random_bytes(5 * kFixtureMiB, 5));
  {
    std::ofstream sparse(tree / "sparse.bin", std::ios::binary);
    sparse.seekp(1 << 20);
    sparse << "after the hole";
  }
  write_bytes(tree / "\xC3\x84RGER.txt", "upper");
  write_bytes(tree / "\xC3\xA4rger", "lower");
  write_bytes(tree / "Program Files" / "readme.txt", "program files");
  write_bytes(tree / "a" / "b" / "c" / "deep.txt", "three levels down");
  write_bytes(tree / "a" / "b" / "mid.txt", "two levels down");
  for (int count : {1000, 1001}) {
    const fs::path folder = root / (count == 1000 ? "thousand" : "thousand1");
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", i);
      write_bytes(folder / name, "");
    }
  }
}

// Names that differ only in case, each with bytes of its own: two files, two
// folders holding a file of one name, and a file beside a folder of its name.
inline void case_tree_make(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path cases = root / "cases";
  fs::create_directories(cases / "Dir");
  fs::create_directories(cases / "dir");
  write_bytes(cases / "xt_connmark.h", "lower-case connmark header\n");
  write_bytes(cases / "xt_CONNMARK.h", "UPPER-CASE CONNMARK TARGET\n");
  write_bytes(cases / "Dir" / "inner.txt", "inside Dir");
  write_bytes(cases / "dir" / "inner.txt", "inside dir, longer than the other");
  write_bytes(cases / "dir" / "INNER.txt", "inside dir, upper");
  write_bytes(cases / "DIR", "a file named like the folders");
}

inline bool fat_volume_make(const BrowseFixture& f) {
  morva::test::make_sparse_file(f.fat, kFatBytes);
  if (!morva::test::run_ok({"mkfs.vfat", "-F", "32", "-n", "MORVA", f.fat.string()})) return false;
  const std::map<std::string, std::string> env = {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}};
  for (const char* top : {"tree", "thousand", "thousand1"}) {
    auto r = morva::test::run_child({"mcopy", "-s", "-Q", "-i", f.fat.string(), (f.source / top).string(), "::/"}, {},
                                    env);
    if (r.exit_code != 0) {
      ADD_FAILURE() << "mcopy " << top << ": " << r.err;
      return false;
    }
  }
  return true;
}

inline bool ntfs_volume_make(const BrowseFixture& f) {
  namespace fs = std::filesystem;
  morva::test::make_sparse_file(f.ntfs, kNtfsBytes);
  if (!morva::test::run_ok({"mkntfs", "-Q", "-F", "-L", "MORVA", f.ntfs.string()})) return false;
  const fs::path mnt = f.dir->path() / "ntfs-mount";
  fs::create_directories(mnt);
  if (!morva::test::run_ok({"ntfs-3g", f.ntfs.string(), mnt.string()})) return false;
  bool ok = true;
  auto step = [&](std::vector<std::string> argv) {
    if (ok && !morva::test::run_ok(argv)) ok = false;
  };
  for (const char* top : {"tree", "thousand", "thousand1", "cases"})
    step({"cp", "-r", (f.source / top).string(), mnt.string()});
  for (const UnsafeName& u : unsafe_names()) {
    fs::create_directories(mnt / "unsafe" / u.folder);
    write_bytes(mnt / "unsafe" / u.folder / u.name, "unsafe");
  }
  fs::create_directories(mnt / "special");
  write_bytes(mnt / "special" / "point.dat", "reparse");
  step({"setfattr", "-n", "system.ntfs_reparse_data", "-v", "0x990000800400000001020304",
        (mnt / "special" / "point.dat").string()});
  write_bytes(mnt / "special" / "Long File Name.txt", "aliased");
  step({"setfattr", "-n", "system.ntfs_dos_name", "-v", "LONGFI~1.TXT", (mnt / "special" / "Long File Name.txt").string()});
  if (::umount(mnt.c_str()) != 0) ok = morva::test::run_ok({"umount", mnt.string()}).has_value() && ok;
  return ok;
}

// Builds the fixture on first use; later calls return the same one.
inline const BrowseFixture& browse_fixture() {
  static BrowseFixture f;
  static bool tried = false;
  if (tried) return f;
  tried = true;
  f.dir = std::make_unique<morva::test::TempDir>();
  f.source = f.dir->path() / "source";
  f.fat = f.dir->path() / "fat.img";
  f.ntfs = f.dir->path() / "ntfs.img";
  f.disk = f.dir->path() / "disk.img";
  f.stored = f.dir->path() / "disk.dd.zst";
  source_tree_make(f.source);
  case_tree_make(f.source);
  if (!fat_volume_make(f) || !ntfs_volume_make(f)) return f;
  morva::test::make_sparse_file(f.disk, kDiskBytes);
  if (!morva::test::sgdisk_run(f.disk, {"-n", "1:" + std::to_string(kFatStartSector) + ":+64M", "-t", "1:0700", "-c",
                                        "1:fat", "-n", "2:" + std::to_string(kNtfsStartSector) + ":+48M", "-t",
                                        "2:0700", "-c", "2:ntfs"}))
    return f;
  if (!place_file(f.fat, f.disk, kFatStartSector * 512) || !place_file(f.ntfs, f.disk, kNtfsStartSector * 512))
    return f;
  morva::test::make_image_set(f.stored, read_all(f.disk), {.format = imaging::ImageFormat::Zstandard});
  f.ready = true;
  return f;
}

// The stored image of the fixture opened for browsing.
inline Result<OpenedImage> fixture_open_stored(const std::filesystem::path& stored, std::uint64_t bytes,
                                               std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
  auto seekable = imaging::SeekIndexedReader::open(stored);
  if (!seekable) return fail(seekable.error());
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  return image_browser_open(std::make_unique<CancellableImageReader>(std::move(*seekable), cancel), bytes, 512);
}

// A stored image's reader that only reads what readers before it kept (it
// keeps nothing itself) and tells how many frames it had to decode.
struct FrameCounting final : BrowseStream {
  explicit FrameCounting(imaging::SeekIndexedReader r) : reader(std::move(r)) {
    reader.tune({.shared_pieces = imaging::SharedPieces::Read});
  }
  imaging::SeekIndexedReader reader;
  Result<std::uint64_t> seek(SeekFrom w, std::int64_t o) override {
    const std::uint64_t base = w == SeekFrom::Start ? 0 : w == SeekFrom::End ? reader.decoded_length() : reader.position();
    reader.set_position(base + static_cast<std::uint64_t>(o));
    return reader.position();
  }
  Result<std::size_t> read(std::span<std::uint8_t> b) override { return reader.read(b); }
};

// A listing readies its subfolders for the requests that list them: after
// the browser's listings of `listed` (each request with a reader of its own,
// as the worker opens them), a reader that only reads what they kept lists
// each folder of `next` (subfolders, and subfolders of those) without
// decoding one frame, and lists what a plain reader lists.
inline void expect_listings_readied(const std::filesystem::path& stored, std::uint64_t disk_bytes,
                                    std::size_t partition, const std::vector<std::string>& listed,
                                    const std::vector<std::string>& next) {
  imaging::SeekSharedPieces::process().clear();
  for (const std::string& folder : listed) {
    auto source = browse_image_source_open(stored, std::make_shared<std::atomic<bool>>(false), true);
    ASSERT_TRUE(source) << source.error().message();
    auto listing = image_browser_open(std::move(source->stream), source->length, source->sector_bytes);
    ASSERT_TRUE(listing) << listing.error().message();
    auto entries = image_browser_list_directory(*listing, partition, folder, false);
    ASSERT_TRUE(entries) << folder << ": " << entries.error().message();
  }
  auto plain = fixture_open_stored(stored, disk_bytes);
  ASSERT_TRUE(plain);
  for (const std::string& folder : next) {
    SCOPED_TRACE(folder);
    auto seekable = imaging::SeekIndexedReader::open(stored);
    ASSERT_TRUE(seekable);
    auto counting = std::make_unique<FrameCounting>(std::move(*seekable));
    const FrameCounting& frames = *counting;
    auto opened = image_browser_open(std::move(counting), disk_bytes, 512);
    ASSERT_TRUE(opened) << opened.error().message();
    auto entries = image_browser_list_directory(*opened, partition, folder, false);
    ASSERT_TRUE(entries) << entries.error().message();
    auto expected = image_browser_list_directory(*plain, partition, folder, false);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*entries, *expected);
    EXPECT_EQ(frames.reader.frames_decoded(), 0u);
    EXPECT_GT(frames.reader.pieces_read(), 0u);
  }
  imaging::SeekSharedPieces::process().clear();
}

}  // namespace morva::browse::test
