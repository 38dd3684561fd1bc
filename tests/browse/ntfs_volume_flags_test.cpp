// The dirty state of NTFS as recognition reads it: VOLUME_IS_DIRTY of
// $VOLUME_INFORMATION in record 3 of an mkntfs volume (set by hand in $MFT
// and $MFTMirr, cleared by ntfsfix -d), never the boot code's byte 426.
// Opening, the preview row and listing all refuse a dirty volume.
#include "browse/ntfs_volume_flags.hpp"

#include <gtest/gtest.h>

#include "browse/browse_streams.hpp"
#include "browse/directory_listing.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/ntfs_volume.hpp"
#include "browse/partition_preview.hpp"
#include "disk/gpt.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using Tag = FilesystemKind::Tag;

// One clean NTFS volume is made on first use, and the tests patch single fields in copies of it to
// see how recognition, preview, listing and mounting respond. A dirty copy is made by locating
// record 3 through the boot sector and walking its attributes to the flags. Whole volumes are
// wrapped in a GPT disk before they are opened; the record parser, the record locator and the
// mount are also called directly, so that a refusal can be tied to one field.
constexpr std::uint64_t kVolumeBytes = 8 << 20;
constexpr std::uint64_t kStartSector = 2048;
// 1 MiB before the partition, 8 MiB of volume and 1 MiB after it, which leaves room for the backup
// GPT: 10 MiB.
constexpr std::uint64_t kDiskBytes = (kStartSector * 512) + kVolumeBytes + (1 << 20);

// Offset of the $VOLUME_INFORMATION flags in the record at `at`, or 0.
std::uint64_t volume_flags_offset(const Bytes& b, std::uint64_t at) {
  // Bytes 20 and 21 of a file record hold the offset of its first attribute.
  std::uint64_t attr = at + disk::le_read(b, at + 20, 2);
  // The bound ends the walk even if an attribute length of 0 would keep it in place.
  for (int guard = 0; guard < 64; ++guard) {
    const std::uint64_t type = disk::le_read(b, attr, 4);
    if (type == 0xFFFFFFFF) return 0;
    // For a resident attribute, bytes 20 and 21 give the offset of its value, and the flags are 10
    // bytes into that value. With a value offset of 24 the result is attr + 34.
    if (type == 0x70) return attr + disk::le_read(b, attr + 20, 2) + 10;
    attr += disk::le_read(b, attr + 4, 4);
  }
  return 0;
}

// Sets VOLUME_IS_DIRTY in record 3 of $MFT and of $MFTMirr.
void volume_mark_dirty(Bytes& volume) {
  // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  const auto place = ntfs_record_place(volume, 3);
  ASSERT_TRUE(place);
  const std::uint64_t cluster = disk::le_read(volume, 11, 2) * volume[13];
  // Byte 56 holds the first cluster of $MFTMirr. Record 3 is the fourth there, so with records of
  // 1024 bytes it starts 3072 bytes in. Both copies get the same change and stay alike.
  const std::uint64_t mirror = disk::le_read(volume, 56, 8) * cluster + 3ull * place->length;
  for (std::uint64_t record : {place->offset, mirror}) {
    const std::uint64_t at = volume_flags_offset(volume, record);
    ASSERT_NE(at, 0u);
    // The last two bytes of each 512-byte sector hold the update sequence number on disk, so a
    // flag set there would break the fixup check instead.
    ASSERT_NE((at - record) % 512, 510u);  // not under a fixup
    volume[at] |= 0x01;
  }
}

struct Volumes {
  morva::test::TempDir dir;
  Bytes clean;
};

const Volumes& volumes() {
  // Initialised once and never deleted, so mkntfs runs once per process and references to the
  // bytes stay valid to its end.
  static Volumes* v = [] {
    auto* out = new Volumes;
    const fs::path img = out->dir / "ntfs.img";
    morva::test::make_sparse_file(img, kVolumeBytes);
    // EXPECT, because ASSERT expands to a plain return, which a function that returns a value
    // cannot contain.
    EXPECT_TRUE(morva::test::run_ok({"mkntfs", "-Q", "-F", img.string()}));
    out->clean = test::read_all(img);
    return out;
  }();
  return *v;
}

// The volume inside a GPT disk, opened for browsing.
Result<OpenedImage> open_in_disk(const Bytes& volume, Bytes* disk_out = nullptr) {
  morva::test::TempDir dir;
  const fs::path disk = dir / "disk.img", part = dir / "part.img";
  morva::test::make_sparse_file(disk, kDiskBytes);
  // The start and size repeat kStartSector and kVolumeBytes as text; change them together.
  EXPECT_TRUE(morva::test::sgdisk_run(disk, {"-n", "1:2048:+8M", "-t", "1:0700"}));
  morva::test::write_file(part, std::string(volume.begin(), volume.end()));
  EXPECT_TRUE(test::place_file(part, disk, kStartSector * 512));
  Bytes bytes = test::read_all(disk);
  if (disk_out) *disk_out = bytes;
  // The image is opened from memory, so the result does not need the temporary directory.
  return image_browser_open(test::memory(std::move(bytes)), kDiskBytes, 512);
}

TEST(NtfsVolumeFlags, DirtyInVolumeInformationIsUnsupportedEverywhere) {
  ASSERT_FALSE(volumes().clean.empty());
  Bytes dirty = volumes().clean;
  ASSERT_NO_FATAL_FAILURE(volume_mark_dirty(dirty));

  auto clean_open = open_in_disk(volumes().clean);
  ASSERT_TRUE(clean_open) << clean_open.error().message();
  EXPECT_EQ(clean_open->partitions[0].filesystem.tag, Tag::Ntfs);

  Bytes disk;
  auto dirty_open = open_in_disk(dirty, &disk);
  // Opening the image succeeds; only the partition is marked unsupported.
  ASSERT_TRUE(dirty_open) << dirty_open.error().message();
  EXPECT_EQ(dirty_open->partitions[0].filesystem, FilesystemKind::unsupported(kNtfsDirtyReason));

  // The preview row says so too.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  PreviewReader preview(test::memory(disk), cancel);
  auto rows = partition_preview_common(preview, "/dev/sdz", kDiskBytes, 512, cancel);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->partitions.size(), 1u);
  EXPECT_NE(rows->partitions[0].status.find(kNtfsDirtyReason), std::string::npos) << rows->partitions[0].status;

  // Listing looks at the library's view of the flag again.
  OpenedImage forced = std::move(*dirty_open);
  // Overrides what recognition found, so that listing has to reach its own check.
  forced.partitions[0].filesystem = {Tag::Ntfs, {}};
  auto listed = image_browser_list_directory(forced, 0, "/", false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), kNtfsDirtyReason);
  // The same call on the clean volume shows that the flag, not the path, caused the refusal.
  auto clean_list = image_browser_list_directory(*clean_open, 0, "/", false);
  ASSERT_TRUE(clean_list) << clean_list.error().message();
}

TEST(NtfsVolumeFlags, NtfsfixClearsTheFlagAndByte426IsBootCode) {
  ASSERT_FALSE(volumes().clean.empty());
  morva::test::TempDir dir;
  Bytes dirty = volumes().clean;
  ASSERT_NO_FATAL_FAILURE(volume_mark_dirty(dirty));
  const fs::path copy = dir / "copy.img";
  morva::test::write_file(copy, std::string(dirty.begin(), dirty.end()));
  ASSERT_TRUE(morva::test::run_ok({"ntfsfix", "-d", copy.string()}));
  auto fixed = open_in_disk(test::read_all(copy));
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->partitions[0].filesystem.tag, Tag::Ntfs);

  Bytes boot_code = volumes().clean;
  // The rest of the volume is as made, so a reader that took this bit for the dirty flag would
  // report it unsupported.
  boot_code[426] |= 1;
  auto opened = open_in_disk(boot_code);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->partitions[0].filesystem.tag, Tag::Ntfs);
}

TEST(NtfsVolumeFlags, RecordsThatCannotBeParsedLeaveNtfs) {
  const Bytes& clean = volumes().clean;
  ASSERT_FALSE(clean.empty());
  const auto place = ntfs_record_place(clean, 3);
  ASSERT_TRUE(place);
  const Bytes record(clean.begin() + static_cast<long>(place->offset),
                     clean.begin() + static_cast<long>(place->offset + place->length));
  // The undamaged record must parse, or the failures below would prove nothing.
  ASSERT_TRUE(ntfs_record_volume_flags(record));
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Each case breaks one thing. A record of 1024 bytes needs a fixup count of 3, the number itself
  // plus one entry per sector, so 9 cannot fit. An attribute length of 0 would never advance the
  // walk, and 0xFFF0 points to byte 65520.
  for (const Case& c : std::vector<Case>{
           {"magic", [](Bytes& r) { r[0] = 'B'; }},
           {"fixup", [](Bytes& r) { r[510] ^= 0xFF; }},
           {"fixup count", [](Bytes& r) { disk::le_write(r, 6, 9, 2); }},
           {"attribute length", [](Bytes& r) { disk::le_write(r, disk::le_read(r, 20, 2) + 4, 0, 4); }},
           {"first attribute past the record", [](Bytes& r) { disk::le_write(r, 20, 0xFFF0, 2); }},
           {"short record", [](Bytes& r) { r.resize(100); }},
       }) {
    Bytes r = record;
    c.damage(r);
    EXPECT_FALSE(ntfs_record_volume_flags(r)) << c.what;
  }
  // Boot sectors whose geometry cannot place a record.
  for (const auto& [what, at, value] : std::vector<std::tuple<const char*, std::size_t, std::uint8_t>>{
           {"record size 2^13", 64, static_cast<std::uint8_t>(-13)},
           {"sector size 0", 12, 0},
           {"sectors per cluster 0", 13, 0}}) {
    Bytes boot(clean.begin(), clean.begin() + 512);
    boot[at] = value;
    // The sector size takes bytes 11 and 12; 512 is 0x0200, so both must be 0 to make it 0.
    if (at == 12) boot[11] = 0;
    EXPECT_FALSE(ntfs_record_place(boot, 3)) << what;
  }
  // An unparsable record 3 leaves the volume Ntfs.
  Bytes broken = clean;
  // Spoils the record's FILE magic in $MFT. A flag that cannot be read is not taken as dirty.
  broken[place->offset] = 'X';
  auto opened = open_in_disk(broken);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->partitions[0].filesystem.tag, Tag::Ntfs);
}

// The library allocates what the boot sector asks for; geometry out of
// bounds is refused before it is mounted.
TEST(NtfsVolume, BootGeometryOutOfBoundsIsRefusedBeforeMounting) {
  const Bytes& clean = volumes().clean;
  ASSERT_FALSE(clean.empty());
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    bool mounts;
  };
  // Record sizes are signed bytes, and a negative one is a power of two in bytes: 0xE1 is -31, so
  // 2^31, and 0xEF is -17, so 2^17. For sectors per cluster, 0xD8 is 216, and 256 - 216 gives
  // 2^40. The first case writes back the byte already there, as a control.
  for (const Case& c : std::vector<Case>{{"as made", 0, clean[0], true},
                                         {"file records of 2 GiB", 64, 0xE1, false},
                                         {"index records of 128 KiB", 68, 0xEF, false},
                                         {"file records of 128 clusters", 64, 0x7F, false},
                                         {"clusters of 2^40 sectors", 13, 0xD8, false},
                                         {"three sectors per cluster", 13, 3, false}}) {
    Bytes bytes = clean;
    bytes[c.at] = c.value;
    // Taken before the bytes are moved into the reader.
    const std::uint64_t n = bytes.size();
    auto reader = partition_reader_new(shared_image_reader_new(test::memory(std::move(bytes))), 0, n);
    ASSERT_TRUE(reader);
    auto mounted = NtfsVolume::mount(*reader, 512);
    EXPECT_EQ(static_cast<bool>(mounted), c.mounts) << c.what;
    if (!c.mounts && !mounted) {
      EXPECT_EQ(mounted.error().message(), "NTFS boot sector geometry is out of bounds") << c.what;
      // Only the boot sector has been read when the mount is refused.
      EXPECT_EQ(reader->read_bytes, 512u) << c.what;
    }
  }
}

}  // namespace
}  // namespace morva::browse
