// labels: unit root
#include "disk/gpt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "disk/table_test_support.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::fails_with;
using test::MemorySource;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Loads the whole file into memory, which suits the 8 MiB images it is used on but not the 3 TiB
// one.
Bytes file_bytes(const std::filesystem::path& path) {
  auto text = test::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Checks a ValidatedGpt of `target` against what sgdisk prints and writes.
void expect_matches_sgdisk(const ValidatedGpt& gpt, const std::filesystem::path& target,
                           const std::filesystem::path& backing) {
  // The table is printed from target but raw bytes come from backing. The two differ for a loop
  // device, where sgdisk needs the device to see the sector size. A failed ASSERT leaves only this
  // helper.
  auto t = test::sgdisk_print(target);
  ASSERT_TRUE(t);
  EXPECT_EQ(gpt.sector_bytes, t->sector_size);
  EXPECT_EQ(gpt.total_lbas, t->sectors);
  EXPECT_EQ(gpt.entry_count, t->entries);
  EXPECT_EQ(gpt.entry_size, 128u);
  EXPECT_EQ(gpt.first_usable_lba, t->first_usable);
  EXPECT_EQ(gpt.last_usable_lba, t->last_usable);
  EXPECT_EQ(gpt.protective_entry_index, 0u);
  // sgdisk prints inclusive ends while gpt_entries_end_lba returns the first LBA after the last
  // partition, hence the + 1. A last partition ending at 8191 gives 8192.
  std::uint64_t end = 0;
  for (const auto& r : t->rows) end = std::max(end, r.end + 1);
  EXPECT_EQ(gpt_entries_end_lba(gpt).value(), end);
  // The derived backup header equals the last sector sgdisk wrote.
  std::ifstream in(backing, std::ios::binary);
  // Only the last sector is read, so the check stays cheap on a sparse image of 3 TiB.
  Bytes last(gpt.sector_bytes);
  in.seekg(static_cast<std::streamoff>((gpt.total_lbas - 1) * gpt.sector_bytes));
  in.read(reinterpret_cast<char*>(last.data()), static_cast<std::streamsize>(last.size()));
  EXPECT_EQ(gpt.backup_header, last);
  // The padded copy is rounded up to whole sectors, while entries holds exactly count times size.
  // For 128 entries of 128 bytes both are 16384 bytes, or 32 sectors of 512.
  EXPECT_EQ(gpt.entries_padded.size(), gpt.array_sectors() * gpt.sector_bytes);
  EXPECT_EQ(gpt.entries.size(), std::uint64_t{gpt.entry_count} * gpt.entry_size);
}

// The two partitions touch: with 512-byte sectors the first covers LBAs 2048 to 4095 and the
// second 4096 to 8191. The corruption cases below rely on these numbers.
const std::vector<std::string> kTwoPartitions = {"-n", "1:2048:+1M", "-t", "1:ef00", "-c", "1:EFI",
                                                 "-n", "2:0:+2M",    "-t", "2:8300", "-c", "2:root"};

TEST(GptReadValidated, SgdiskTablesOnImageFiles) {
  struct Case {
    const char* name;
    std::uint64_t size;
    // Arguments placed before and after the two common partitions. The table is resized while
    // still empty, and the extra partition of the large image takes the space the first two leave.
    std::vector<std::string> before, after;
  };
  const Case cases[] = {
      {"standard", 8 * kMiB, {}, {}},
      {"256-entry table", 8 * kMiB, {"--resize-table=256"}, {}},
      {"3 TiB sparse image", 3ull << 40, {}, {"-n", "3:0:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir / "gpt.img";
    test::make_sparse_file(path, c.size);
    auto args = c.before;
    args.insert(args.end(), kTwoPartitions.begin(), kTwoPartitions.end());
    args.insert(args.end(), c.after.begin(), c.after.end());
    ASSERT_TRUE(test::sgdisk_run(path, args));
    auto source = FilePartitionSource::open(path);
    ASSERT_TRUE(source);
    auto gpt = gpt_read_validated(*source, 512, c.size / 512);
    ASSERT_TRUE(gpt) << gpt.error().message();
    ASSERT_TRUE(gpt->has_value());
    expect_matches_sgdisk(**gpt, path, path);
    // From 2^41 bytes on, a disk has 2^32 or more sectors of 512 bytes. The 32-bit sector count of
    // the protective entry, 12 bytes into the first MBR slot at 446, then cannot hold the real
    // extent and stays at its maximum. The 3 TiB image has 6442450944 sectors.
    if (c.size > (1ull << 41)) {
      EXPECT_EQ(le_read((*gpt)->mbr, 446 + 12, 4), 0xFFFFFFFFu);
    }
  }
}

TEST(GptReadValidated, SgdiskTableOn4096ByteSectorLoopDevice) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto path = dir / "gpt4k.img";
  test::make_sparse_file(path, 64 * kMiB);
  auto loop = test::LoopDevice::attach(path, {.sector_size = 4096});
  ASSERT_TRUE(loop);
  ASSERT_TRUE(test::sgdisk_run(loop->device(), kTwoPartitions));
  auto source = FilePartitionSource::open(loop->device());
  ASSERT_TRUE(source);
  auto gpt = gpt_read_validated(*source, 4096, 64 * kMiB / 4096);
  ASSERT_TRUE(gpt) << gpt.error().message();
  ASSERT_TRUE(gpt->has_value());
  // The 16384-byte array needs only 4 sectors of 4096 bytes. It fills LBAs 2 to 5, which makes 6
  // the first usable one.
  EXPECT_EQ((*gpt)->first_usable_lba, 6u);
  EXPECT_EQ((*gpt)->array_sectors(), 4u);
  expect_matches_sgdisk(**gpt, loop->device(), path);
}

// Recomputes the entry array CRC and the header CRC of the primary GPT in a
// 512-byte-sector image, after a test patched them.
void rehash(Bytes& disk) {
  // The primary header is LBA 1, at byte 512, and the array is taken to start at LBA 2, byte 1024.
  // A test that moves the array has to compute its CRC itself.
  std::span<std::uint8_t> header(disk.data() + 512, 512);
  auto count = le_read(header, 80, 4), size = le_read(header, 84, 4);
  // A patched count or size can describe an array larger than the image, and a subspan past the
  // end is undefined. With 262144 entries of 128 bytes the array would be 32 MiB, so its CRC is
  // left alone and only the header is hashed again.
  if (count * size <= 16 * kMiB && 1024 + count * size <= disk.size())
    le_write(header, 88, gpt_crc32(std::span(disk).subspan(1024, count * size)), 4);
  // Must come last: the array CRC at offset 88 is itself covered by the header CRC.
  gpt_header_set_crc(header);
}

// Slots count from 0, so slot 1 is the 16 bytes at 446 + 16.
void put_mbr(Bytes& d, int slot, std::uint8_t status, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
  test::put_mbr_entry(d, 0, slot, status, type, first, count);
}

// Byte offsets of the first three array entries. Within an entry the type GUID is at 0, the unique
// GUID at 16, the first LBA at 32, the last LBA at 40 and the name at 56. The third entry is
// unused in the base table.
constexpr std::size_t kEntry1 = 1024, kEntry2 = 1024 + 128, kEntry3 = 1024 + 256;

TEST(GptReadValidated, CorruptionsOfARealTable) {
  test::TempDir dir;
  auto path = dir / "gpt.img";
  test::make_sparse_file(path, 8 * kMiB);
  ASSERT_TRUE(test::sgdisk_run(path, kTwoPartitions));
  const Bytes base = file_bytes(path);
  // 8 MiB in sectors of 512 bytes. The backup header is at total - 1 = 16383 and its 32-sector
  // array starts at total - 33 = 16351, so 16350 is the highest LBA a partition may use.
  const std::uint32_t total = 16384;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> patch;
    const char* message;
  };
  // Each patch breaks one rule and, where needed, repairs the checksums, so that the validation
  // gets past the CRC tests to the rule in question. Patches without a repair aim at the MBR, at a
  // CRC itself or at the header size, which is tested before the CRC because it says how many
  // bytes to hash. The overlap case moves the second start to 4095, the last LBA of the first
  // partition.
  const Case cases[] = {
      {"MBR signature gone", [](Bytes& d) { d[510] = 0; }, "GPT header is present but the MBR signature is invalid"},
      {"protective entry gone", [](Bytes& d) { std::fill(d.begin() + 446, d.begin() + 462, 0); },
       "GPT header is present but the protective MBR is missing"},
      {"hybrid MBR", [](Bytes& d) { put_mbr(d, 1, 0, 0x83, 2048, 2048); }, "hybrid protective MBR is unsupported"},
      {"status 0x80 on 0xEE", [](Bytes& d) { d[446] = 0x80; }, "protective MBR extent does not match source capacity"},
      {"protective count of the whole disk", [=](Bytes& d) { le_write(d, 446 + 12, total, 4); },
       "protective MBR extent does not match source capacity"},
      {"protective first LBA 2", [](Bytes& d) { le_write(d, 446 + 8, 2, 4); },
       "protective MBR extent does not match source capacity"},
      {"leftover bytes in an unused entry", [](Bytes& d) { d[446 + 16 + 9] = 1; },
       "unused MBR partition entry is not empty"},
      {"two EE entries", [=](Bytes& d) { put_mbr(d, 2, 0, 0xEE, 1, total - 1); },
       "protective MBR must contain exactly one EE entry"},
      {"no primary header", [](Bytes& d) { std::fill(d.begin() + 512, d.begin() + 1024, 0); },
       "protective MBR has no GPT primary header"},
      {"header size 91", [](Bytes& d) { le_write(d, 512 + 12, 91, 4); gpt_header_set_crc(std::span(d).subspan(512, 512)); },
       "invalid GPT header size or reserved field"},
      {"header size above the sector", [](Bytes& d) { le_write(d, 512 + 12, 513, 4); },
       "invalid GPT header size or reserved field"},
      {"reserved field set", [](Bytes& d) { d[512 + 20] = 1; rehash(d); }, "invalid GPT header size or reserved field"},
      {"header CRC", [](Bytes& d) { d[512 + 16] ^= 1; }, "GPT header CRC mismatch"},
      {"header byte changed", [](Bytes& d) { d[512 + 60] ^= 1; }, "GPT header CRC mismatch"},
      {"revision", [](Bytes& d) { le_write(d, 512 + 8, 0x00010001, 4); rehash(d); }, "unsupported GPT revision"},
      {"my LBA", [](Bytes& d) { le_write(d, 512 + 24, 2, 8); rehash(d); },
       "GPT primary header LBA fields are inconsistent"},
      {"alternate LBA of the whole disk", [=](Bytes& d) { le_write(d, 512 + 32, total, 8); rehash(d); },
       "GPT primary header LBA fields are inconsistent"},
      {"zero disk GUID", [](Bytes& d) { std::fill(d.begin() + 512 + 56, d.begin() + 512 + 72, 0); rehash(d); },
       "GPT disk GUID is zero"},
      {"entry size 192", [](Bytes& d) { le_write(d, 512 + 84, 192, 4); rehash(d); }, "unsupported GPT entry count or size"},
      {"entry size 64", [](Bytes& d) { le_write(d, 512 + 84, 64, 4); rehash(d); }, "unsupported GPT entry count or size"},
      {"zero entries", [](Bytes& d) { le_write(d, 512 + 80, 0, 4); rehash(d); }, "unsupported GPT entry count or size"},
      {"64 entries (8 KiB)", [](Bytes& d) { le_write(d, 512 + 80, 64, 4); rehash(d); },
       "GPT entry array exceeds supported bounds"},
      {"32 MiB array", [](Bytes& d) { le_write(d, 512 + 80, 262144, 4); rehash(d); },
       "GPT entry array exceeds supported bounds"},
      {"entry array CRC", [](Bytes& d) { d[kEntry1 + 60] ^= 1; }, "GPT primary entry array CRC mismatch"},
      {"array at LBA 3", [](Bytes& d) {
         // The array bytes stay where they are and only the pointer moves. The CRC is therefore
         // taken over 16384 bytes from LBA 3, byte 1536, which leaves the location as the one
         // thing to object to; rehash would have hashed from LBA 2.
         le_write(d, 512 + 72, 3, 8);
         le_write(d, 512 + 88, gpt_crc32(std::span(d).subspan(1536, 16384)), 4);
         gpt_header_set_crc(std::span(d).subspan(512, 512));
       },
       "GPT primary entry array is not in the supported standard location"},
      {"first usable LBA 33", [](Bytes& d) { le_write(d, 512 + 40, 33, 8); rehash(d); },
       "GPT usable-LBA bounds overlap reserved metadata or are invalid"},
      {"last usable LBA on the backup array", [=](Bytes& d) { le_write(d, 512 + 48, total - 33, 8); rehash(d); },
       "GPT usable-LBA bounds overlap reserved metadata or are invalid"},
      {"last usable below first", [](Bytes& d) { le_write(d, 512 + 48, 33, 8); rehash(d); },
       "GPT usable-LBA bounds overlap reserved metadata or are invalid"},
      {"name in an unused entry", [](Bytes& d) { d[kEntry3 + 56] = 'x'; rehash(d); },
       "unused GPT partition entry contains nonzero fields"},
      {"zero unique GUID", [](Bytes& d) { std::fill(d.begin() + kEntry2 + 16, d.begin() + kEntry2 + 32, 0); rehash(d); },
       "GPT partition has a zero unique GUID"},
      {"duplicate unique GUIDs", [](Bytes& d) { std::copy_n(d.begin() + kEntry1 + 16, 16, d.begin() + kEntry2 + 16); rehash(d); },
       "GPT partition unique GUID is duplicated"},
      {"partition past last usable", [=](Bytes& d) { le_write(d, kEntry2 + 40, total - 33, 8); rehash(d); },
       "GPT partition extent is outside usable LBAs"},
      {"partition before first usable", [](Bytes& d) { le_write(d, kEntry1 + 32, 33, 8); rehash(d); },
       "GPT partition extent is outside usable LBAs"},
      {"last below first", [](Bytes& d) { le_write(d, kEntry1 + 40, 2047, 8); rehash(d); },
       "GPT partition extent is outside usable LBAs"},
      {"overlapping partitions", [](Bytes& d) { le_write(d, kEntry2 + 32, 4095, 8); rehash(d); },
       "GPT partition extents overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new source built from the untouched base, so patches do not add up.
    MemorySource source(base);
    c.patch(source.bytes());
    EXPECT_TRUE(fails_with(gpt_read_validated(source, 512, total), ErrorKind::InvalidData, c.message));
  }

  // Accepted variations of the same table.
  const std::pair<const char*, std::function<void(Bytes&)>> accepted[] = {
      {"touching partitions", [](Bytes& d) { le_write(d, kEntry2 + 32, 4096, 8); le_write(d, kEntry1 + 40, 4095, 8); rehash(d); }},
      {"stale and missing backup", [](Bytes& d) { std::fill(d.end() - 33 * 512, d.end(), 0xA5); }},
      {"protective entry in slot 3", [](Bytes& d) {
         // The entry has to be copied to the last slot, at 446 + 48, before its old place is
         // cleared.
         std::copy_n(d.begin() + 446, 16, d.begin() + 446 + 48);
         std::fill(d.begin() + 446, d.begin() + 462, 0);
       }},
  };
  for (const auto& [name, patch] : accepted) {
    SCOPED_TRACE(name);
    MemorySource source(base);
    patch(source.bytes());
    auto gpt = gpt_read_validated(source, 512, total);
    ASSERT_TRUE(gpt) << gpt.error().message();
    ASSERT_TRUE(gpt->has_value());
    // The derived header must name its own LBA, 16383, at offset 24 and the backup array's start,
    // 16351, at offset 72. This holds even when the last 33 sectors on disk were overwritten,
    // since the result comes from the primary table.
    EXPECT_EQ(le_read((*gpt)->backup_header, 24, 8), total - 1u);
    EXPECT_EQ(le_read((*gpt)->backup_header, 72, 8), total - 33u);
  }
}

TEST(GptReadValidated, NoGptAndSourceErrors) {
  MemorySource blank{Bytes(64 * 512)};
  // A disk without a GPT is a successful call with an empty optional, not an error, so callers
  // have to test both levels.
  auto none = gpt_read_validated(blank, 512, 64);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Bytes dos(64 * 512);
  test::put_signature(dos, 0);
  // An ordinary MBR partition of type 0x83 must not be taken for a damaged GPT.
  put_mbr(dos, 0, 0x80, 0x83, 2, 60);
  MemorySource plain(dos);
  EXPECT_FALSE(gpt_read_validated(plain, 512, 64)->has_value());

  // A single sector has no LBA 1 where a header could be, so this too counts as no GPT.
  MemorySource one{Bytes(512)};
  EXPECT_FALSE(gpt_read_validated(one, 512, 1)->has_value());

  // A source shorter than the size it is planned with ends the validation with its own error.
  Bytes protective(4 * 512);
  test::put_signature(protective, 0);
  put_mbr(protective, 0, 0, 0xEE, 1, 63);
  // Fills in just the header fields tested before the array is read: size 92, revision, own LBA 1,
  // alternate LBA 64 - 1 = 63, a nonzero disk GUID, and an array of 128 entries of 128 bytes at
  // LBA 2. The usable bounds and the array CRC can stay zero because the read fails first.
  std::memcpy(protective.data() + 512, "EFI PART", 8);
  le_write(protective, 512 + 12, 92, 4);
  le_write(protective, 512 + 8, 0x00010000, 4);
  le_write(protective, 512 + 24, 1, 8);
  le_write(protective, 512 + 32, 63, 8);
  protective[512 + 56] = 1;
  le_write(protective, 512 + 72, 2, 8);
  le_write(protective, 512 + 80, 128, 4);
  le_write(protective, 512 + 84, 128, 4);
  // Without a valid header CRC the validation would end there and never reach the short array.
  gpt_header_set_crc(std::span(protective).subspan(512, 512));
  MemorySource shortened(protective);
  auto eof = gpt_read_validated(shortened, 512, 64);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);

  // The start LBA is 2^56 - 1, and times 512 this no longer fits in 64 bits. The offset must be
  // refused before a seek uses a wrapped value.
  EXPECT_TRUE(fails_with(gpt_entry_array_read(blank, 512, ~0ull / 256, 128, 128), ErrorKind::InvalidData,
                         "GPT array offset overflow"));
  // Filled by hand with only the array, its count and its entry size. A nonzero type byte marks
  // the first entry as used, and its last LBA is the largest 64-bit value, so the exclusive end,
  // one higher, cannot be represented.
  ValidatedGpt overflowing;
  overflowing.entries.assign(16384, 0);
  overflowing.entries[0] = 1;
  le_write(overflowing.entries, 40, ~0ull, 8);
  overflowing.entry_count = 128;
  overflowing.entry_size = 128;
  EXPECT_TRUE(fails_with(gpt_entries_end_lba(overflowing), ErrorKind::InvalidData, "GPT extent overflow"));
  // With the type cleared the entry is unused, so its huge last LBA is ignored and a table without
  // partitions ends at 0.
  overflowing.entries[0] = 0;
  EXPECT_EQ(gpt_entries_end_lba(overflowing).value(), 0u);
}

TEST(CapturedImageWindow, ServesHeadAndTailOnly) {
  test::TempDir dir;
  auto path = dir / "gpt.img";
  test::make_sparse_file(path, 8 * kMiB);
  ASSERT_TRUE(test::sgdisk_run(path, kTwoPartitions));
  const Bytes disk = file_bytes(path);
  // The metadata at the start takes 34 sectors, or 17408 bytes, and the backup takes the last 33
  // sectors, so 64 KiB at each end covers both.
  const std::size_t head = 64 * 1024, tail = 64 * 1024;
  // Keeps only the two ends of the image but passes its full size, so offsets in the window are
  // those of the whole disk.
  auto window_of = [&](const Bytes& d) {
    return CapturedImageWindow(Bytes(d.begin(), d.begin() + head), Bytes(d.end() - tail, d.end()), d.size());
  };
  auto window = window_of(disk);
  auto gpt = gpt_read_validated(window, 512, disk.size() / 512);
  ASSERT_TRUE(gpt && gpt->has_value()) << (gpt ? "none" : gpt.error().message());

  Bytes tail_bytes(1024);
  ASSERT_TRUE(partition_source_read_exact(window, disk.size() - 1024, tail_bytes));
  EXPECT_TRUE(std::equal(tail_bytes.begin(), tail_bytes.end(), disk.end() - 1024));
  Bytes across(1024);
  // The first 512 bytes are captured and the next 512 are not. The request is refused as a whole
  // with an error, so a gap is not mistaken for zeros or for the end of the disk.
  EXPECT_TRUE(fails_with(partition_source_read_exact(window, head - 512, across), ErrorKind::InvalidData,
                         "GPT metadata probe requested uncaptured image bytes"));
  EXPECT_TRUE(fails_with(window.seek(disk.size() + 1), ErrorKind::InvalidInput,
                         "GPT metadata seek is outside source bounds"));
  // Only 100 of the 1024 bytes exist before the end of the disk, which is reported as an end of
  // file and not as uncaptured data.
  auto eof = partition_source_read_exact(window, disk.size() - 100, across);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);

  // An entry array between head and tail is an uncaptured probe, found before the location test.
  Bytes moved = disk;
  // LBA 1000 is byte 512000, past the 65536-byte head and far before the tail, which starts at
  // 8323072.
  le_write(moved, 512 + 72, 1000, 8);
  // The header has to pass its CRC for the array to be looked up at all. The array CRC needs no
  // update, as those bytes cannot be read.
  gpt_header_set_crc(std::span(moved).subspan(512, 512));
  auto moved_window = window_of(moved);
  EXPECT_TRUE(fails_with(gpt_read_validated(moved_window, 512, moved.size() / 512), ErrorKind::InvalidData,
                         "GPT metadata probe requested uncaptured image bytes"));
}

}  // namespace
}  // namespace morva::disk
