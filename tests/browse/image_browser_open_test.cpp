// labels: unit
// Opening images for browsing: real partition tables from sfdisk and sgdisk
// holding real filesystems, hand-made tables for every refusal, and the
// bounded partition reader underneath.
#include "browse/image_browser_open.hpp"

#include <gtest/gtest.h>

#include "browse/browse_streams.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

using Tag = FilesystemKind::Tag;
using test::Bytes;

// Being 64 bits wide, it keeps products such as 96 * kMiB in 64 bits. One MiB is 2048 sectors of
// 512 bytes, or 256 of 4096.
constexpr std::uint64_t kMiB = 1 << 20;

// Makes a filesystem of `bytes` with `argv` (the image path is appended) and
// places it at sector `start` of `disk`.
void place_filesystem(const morva::test::TempDir& dir, const std::filesystem::path& disk, std::uint64_t start,
                      std::uint64_t bytes, std::vector<std::string> argv, unsigned sector = 512) {
  // Named after the start sector, so several filesystems made in one test do not share a file.
  const auto fs = dir / ("fs-" + std::to_string(start));
  morva::test::make_sparse_file(fs, bytes);
  argv.push_back(fs.string());
  // A failed assertion leaves this helper but not the calling test, which then goes on and fails
  // at its own checks.
  ASSERT_TRUE(morva::test::run_ok(argv)) << argv[0];
  ASSERT_TRUE(test::place_file(fs, disk, start * sector));
}

// What a test expects of one partition, in sectors. The position in the vector stands for the
// index, while number is the one from the table; the two differ for logical partitions and after
// empty GPT entries.
struct Expected {
  std::string name;
  std::string description;
  FilesystemKind filesystem;
  std::uint32_t number;
  std::uint64_t start;
  std::uint64_t count;
};

void expect_partitions(const OpenedImage& opened, const std::vector<Expected>& expected) {
  // Stops before the loop when the counts differ, since the loop indexes both vectors with the
  // same i.
  ASSERT_EQ(opened.partitions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& p = opened.partitions[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.description, e.description);
    EXPECT_EQ(p.filesystem.tag, e.filesystem.tag);
    EXPECT_EQ(p.filesystem.reason, e.filesystem.reason);
    EXPECT_EQ(p.index, i);
    EXPECT_EQ(p.number, e.number);
    EXPECT_EQ(p.start_sector, e.start);
    EXPECT_EQ(p.sector_count, e.count);
    // Byte positions must follow from the sector numbers and the image's sector size: start 2048
    // gives 1048576 at 512 bytes per sector, and start 256 gives the same at 4096.
    EXPECT_EQ(p.offset_bytes, e.start * opened.sector_bytes);
    EXPECT_EQ(p.length_bytes, e.count * opened.sector_bytes);
  }
}

FilesystemKind unsupported(const std::string& reason) { return FilesystemKind::unsupported(reason); }

TEST(ImageBrowserOpen, GptDiskWithRealFilesystems) {
  morva::test::TempDir dir;
  const auto disk = dir / "gpt.img";
  morva::test::make_sparse_file(disk, 96 * kMiB);
  // The partitions lie end to end: 2048 plus 40 MiB (81920 sectors) is 83968, plus 8 MiB (16384
  // sectors) is 100352, and so on. Partition 3 gets no name, to bring out the fallback name, and
  // partition 7 no type, so sgdisk gives it its default Linux type. The table must exist before
  // the filesystems are placed at these sectors.
  ASSERT_TRUE(morva::test::sgdisk_run(
      disk, {"-n", "1:2048:+40M", "-t", "1:ef00", "-c", "1:EFI", "-n", "2:83968:+8M", "-t", "2:0700", "-c",
             "2:Données", "-n", "3:100352:+8M", "-t", "3:8300", "-n", "4:116736:+4M", "-t", "4:8300", "-c", "4:old",
             "-n", "5:124928:+2M", "-t", "5:8200", "-c", "5:swap", "-n", "6:129024:+2M", "-t", "6:ef00", "-c",
             "6:small esp", "-n", "7:133120:+1M", "-c", "7:raw", "-n", "8:135168:+8M", "-c", "8:journal"}));
  place_filesystem(dir, disk, 2048, 40 * kMiB, {"mkfs.vfat", "-F", "32"});
  place_filesystem(dir, disk, 83968, 8 * kMiB, {"mkntfs", "-Q", "-F", "-q"});
  place_filesystem(dir, disk, 100352, 8 * kMiB, {"mkfs.ext4", "-q", "-F"});
  place_filesystem(dir, disk, 116736, 4 * kMiB, {"mkfs.ext2", "-q", "-F"});
  place_filesystem(dir, disk, 124928, 2 * kMiB, {"mkswap"});
  place_filesystem(dir, disk, 129024, 2 * kMiB, {"mkfs.vfat", "-F", "12"});
  // An ext4 volume whose journal still holds transactions: set the
  // needs-recovery feature the kernel sets while mounted.
  place_filesystem(dir, disk, 135168, 8 * kMiB, {"mkfs.ext4", "-q", "-F"});
  {
    Bytes all = test::read_all(disk);
    // The partition's first byte, plus 1024 for the start of the ext superblock, plus 0x60 for its
    // incompatible-features word: byte 69207136 of the disk. Bit 0x4 of that word is the
    // needs-recovery feature.
    const std::size_t incompat = 135168 * 512 + 1024 + 0x60;
    all[incompat] |= 0x4;
    morva::test::write_file(disk, std::string(all.begin(), all.end()));
  }
  // No sector size is given, so the open has to find out by itself that the table uses 512-byte
  // sectors.
  auto opened = image_browser_open(test::file(disk), 96 * kMiB, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->table_kind, TableKind::Gpt);
  EXPECT_EQ(opened->sector_bytes, 512u);
  const std::string esp = "GPT c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
  const std::string linux_data = "GPT 0fc63daf-8483-4772-8e79-3d69d8477de4";
  // The reasons come from two sources. The FAT12 volume is not recognized by its bytes and takes
  // the name of its partition type, "EFI System", while the swap and raw partitions get the
  // general text. Ext2 is recognized as ext and refused by its features.
  expect_partitions(
      *opened,
      {{"EFI", esp, {Tag::Fat32, {}}, 1, 2048, 81920},
       {"Données", "GPT ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", {Tag::Ntfs, {}}, 2, 83968, 16384},
       {"Partition 3", linux_data, {Tag::Ext4, {}}, 3, 100352, 16384},
       {"old", linux_data, unsupported("ext filesystem: only ext4 browsing is enabled"), 4, 116736, 8192},
       {"swap", "GPT 0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", unsupported("unrecognized filesystem"), 5, 124928, 4096},
       {"small esp", esp, unsupported("EFI System"), 6, 129024, 4096},
       {"raw", linux_data, unsupported("unrecognized filesystem"), 7, 133120, 2048},
       {"journal", linux_data, {Tag::Ext4NeedsRecovery, {}}, 8, 135168, 16384}});
  // The open reads; it never writes: the tools still see a sound table.
  EXPECT_TRUE(morva::test::run_ok({"sgdisk", "-v", disk.string()}));
}

TEST(ImageBrowserOpen, MbrWithExtendedChain) {
  morva::test::TempDir dir;
  const auto disk = dir / "mbr.img";
  morva::test::make_sparse_file(disk, 64 * kMiB);
  // The container covers sectors 26624 to 67583. Each logical partition starts 2048 sectors after
  // the free space before it, which leaves room for its EBR: 26624 + 2048 = 28672, and 28672 +
  // 16384 + 2048 = 47104.
  ASSERT_TRUE(morva::test::sfdisk_apply(disk,
                                        "label: dos\n"
                                        "start=2048, size=16384, type=c\n"
                                        "start=18432, size=8192, type=83\n"
                                        "start=26624, size=40960, type=5\n"
                                        "start=28672, size=16384, type=7\n"
                                        "start=47104, size=16384, type=83\n"));
  place_filesystem(dir, disk, 2048, 8 * kMiB, {"mkfs.vfat", "-F", "32"});
  place_filesystem(dir, disk, 18432, 4 * kMiB, {"mkfs.ext4", "-q", "-F"});
  place_filesystem(dir, disk, 28672, 8 * kMiB, {"mkntfs", "-Q", "-F", "-q"});
  auto opened = image_browser_open(test::file(disk), 64 * kMiB, 512);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->table_kind, TableKind::Mbr);
  // The container itself is not listed. Logical partitions are numbered from 5 although there are
  // just two primaries, because 1 to 4 belong to the slots of the MBR; the index still runs on
  // without a gap. Nothing was placed in the last partition, hence its reason.
  expect_partitions(*opened, {{"Partition 1", "MBR 0x0c", {Tag::Fat32, {}}, 1, 2048, 16384},
                              {"Partition 2", "MBR 0x83", {Tag::Ext4, {}}, 2, 18432, 8192},
                              {"Logical 1", "MBR 0x07", {Tag::Ntfs, {}}, 5, 28672, 16384},
                              {"Logical 2", "MBR 0x83", unsupported("unrecognized filesystem"), 6, 47104, 16384}});
}

TEST(ImageBrowserOpen, FourKibSectorGpt) {
  // sfdisk and sgdisk take 4 KiB sectors only from a device; the table is
  // written here, the filesystem by mkfs.ext4.
  morva::test::TempDir dir;
  const auto disk = dir / "4k.img";
  // 8192 sectors of 4096 bytes make the 32 MiB passed to the open below.
  Bytes table = test::gpt_disk(8192, 128, 1, 128, 4096);
  // The last sector is inclusive: 256 to 2303 are 2048 sectors, exactly the 8 MiB of the
  // filesystem placed there.
  test::gpt_entry_set(table, 0, 256, 256 + 2047, 4096);
  morva::test::write_file(disk, std::string(table.begin(), table.end()));
  place_filesystem(dir, disk, 256, 8 * kMiB, {"mkfs.ext4", "-q", "-F", "-b", "4096"}, 4096);
  auto opened = image_browser_open(test::file(disk), 32 * kMiB, 4096);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->table_kind, TableKind::Gpt);
  EXPECT_EQ(opened->sector_bytes, 4096u);
  expect_partitions(*opened,
                    {{"data", "GPT 13121110-1514-1716-1819-1a1b1c1d1e1f", {Tag::Ext4, {}}, 1, 256, 2048}});
  // Read as 512-byte sectors the same disk has no GPT header at byte 512.
  auto as_512 = image_browser_open(test::file(disk), 32 * kMiB, 512);
  ASSERT_FALSE(as_512);
  EXPECT_EQ(as_512.error().message(), "invalid GPT signature");
}

// Ext superblock features and the other boot sectors, written into one
// partition's first bytes.
TEST(ImageBrowserOpen, FilesystemRecognition) {
  struct Case {
    const char* name;
    std::size_t length;
    std::function<void(Bytes&)> fill;
    std::optional<std::string> type_name;
    // Holds either a kind or an error, because a cut superblock is an error while an unknown
    // filesystem is a normal answer with a reason.
    Result<FilesystemKind> expected;
  };
  // Writes the three fields that decide an ext volume, each counted from the superblock at 1024:
  // the magic at 0x38 (1080), the incompatible features at 0x60 (1120) and the
  // read-only-compatible ones at 0x64 (1124). The inner lambda copies both arguments because it
  // runs long after this call has returned.
  auto ext = [](std::uint32_t incompat, std::uint32_t ro_compat) {
    return [=](Bytes& b) {
      test::put(b, 1080, 0xEF53, 2);
      test::put(b, 1120, incompat, 4);
      test::put(b, 1124, ro_compat, 4);
    };
  };
  auto ok = [](Tag t) -> Result<FilesystemKind> { return FilesystemKind{t, {}}; };
  auto un = [](const char* r) -> Result<FilesystemKind> { return FilesystemKind::unsupported(r); };
  auto bad = [](const char* m) -> Result<FilesystemKind> { return fail(ErrorKind::InvalidData, m); };
  // Feature 0x40 (extents) is what makes a volume ext4 here: 0x4 alone is refused as older ext,
  // and 0x44 is ext4 that needs recovery. The cuts fall between fields. At 1100 bytes the magic is
  // there but no features; at 1126 the first feature word is whole and the second has two of its
  // four bytes. At 1024 bytes not even the magic is left, so the volume is not taken for ext and
  // the type name becomes the reason.
  const std::vector<Case> cases = {
      {"ntfs", 512, [](Bytes& b) { std::memcpy(b.data() + 3, "NTFS    ", 8); }, {}, ok(Tag::Ntfs)},
      {"ntfs with byte 426 set in its boot code", 512,
       [](Bytes& b) { std::memcpy(b.data() + 3, "NTFS    ", 8); b[426] = 1; }, {}, ok(Tag::Ntfs)},
      {"ntfs dirty bit beyond a short read", 427,
       [](Bytes& b) { std::memcpy(b.data() + 3, "NTFS    ", 8); }, {}, ok(Tag::Ntfs)},
      {"exfat", 512, [](Bytes& b) { std::memcpy(b.data() + 3, "EXFAT   ", 8); }, {}, un("exFAT")},
      {"fat32 without boot signature", 512, [](Bytes& b) { std::memcpy(b.data() + 82, "FAT32   ", 8); }, {},
       un("unrecognized filesystem")},
      {"ext4", 4096, ext(0x40, 0), {}, ok(Tag::Ext4)},
      {"ext4 needs recovery", 4096, ext(0x44, 0), {}, ok(Tag::Ext4NeedsRecovery)},
      {"ext3", 4096, ext(0x4, 0), {}, un("ext filesystem: only ext4 browsing is enabled")},
      {"compression", 4096, ext(0x41, 0), {}, un("ext4: compression feature is unsupported for browsing")},
      {"external journal", 4096, ext(0x48, 0), {}, un("ext4: external journal is unsupported for browsing")},
      {"encryption", 4096, ext(0x10040, 0), {}, un("ext4: encryption feature is unsupported for browsing")},
      {"bigalloc", 4096, ext(0x40, 0x200), {}, un("ext4: bigalloc feature is unsupported for browsing")},
      {"ext superblock cut before the features", 1100, ext(0x40, 0), {}, bad("truncated ext filesystem superblock")},
      {"ext superblock cut before read-only features", 1126, ext(0x40, 0), {},
       bad("truncated ext filesystem superblock")},
      {"ext magic beyond a 1 KiB partition", 1024, ext(0x40, 0), {"EFI System"}, un("EFI System")},
      {"nothing", 4096, [](Bytes&) {}, {}, un("unrecognized filesystem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full 4096 bytes are filled first and cut afterwards, so a fill may write past the case's
    // length without leaving the buffer.
    Bytes head(4096);
    c.fill(head);
    head.resize(c.length);
    auto got = browse_filesystem_recognize(head, c.type_name);
    // Must hold before the values are compared: the branch below reads the value or the error of
    // both sides according to got alone.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got)
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(got.error().message(), c.expected.error().message());
  }
}

// A tiny MBR disk of `sectors` 512-byte sectors to which each case adds slots.
Bytes mbr_disk(std::uint64_t sectors = 2048) {
  // The buffer starts zeroed, so all four slots are empty until a case fills one. The default of
  // 2048 sectors is 1 MiB.
  Bytes b(sectors * 512);
  test::boot_signature(b);
  return b;
}

TEST(ImageBrowserOpen, RefusedTables) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::uint64_t length;  // 0: the bytes' size
    std::optional<std::uint32_t> sector;
    const char* message;
  };
  // Builds a fresh valid GPT disk on each call and applies one change to it. The change is
  // captured by value because the returned function outlives this call.
  auto gpt = [](std::function<void(Bytes&)> change) {
    return [change] {
      Bytes b = test::gpt_disk(2048, 128, 2);
      change(b);
      return b;
    };
  };
  // Overwrites one header field and then reseals the header. Without the new checksum these cases
  // would end at "GPT header checksum mismatch" and the check they aim at would not be reached.
  auto header = [](std::size_t at, std::uint64_t value, int width) {
    return [=](Bytes& b) {
      test::put(b, 512 + at, value, width);
      test::gpt_reseal(b);
    };
  };
  // In the GPT cases at the end, the array takes 128 * 128 bytes, or 32 sectors, so it fills LBA 2
  // to 33. At 2040 it would end at 2072 on a disk of 2048 sectors; a backup header at 5 falls
  // inside it, and usable space from 20 overlaps it. LBA 2^62 times 512 does not fit in 64 bits.
  // The damaged signature is not resealed and must still be reported as such, so it is checked
  // before the checksum.
  const std::vector<Case> cases = {
      {"odd length", [] { return Bytes(1000); }, 0, 512, "invalid image length or logical sector size"},
      {"1000 bytes at 4 KiB sectors", [] { return Bytes(1000); }, 0, 4096,
       "invalid image length or logical sector size"},
      {"sector size 1024", [] { return Bytes(4096); }, 0, 1024, "invalid image length or logical sector size"},
      {"empty", [] { return Bytes(); }, 0, 512, "invalid image length or logical sector size"},
      {"stream shorter than declared", [] { return mbr_disk(4); }, 4096, 512,
       "partition reader range exceeds image bounds"},
      {"protective slot 2 without a GPT",
       [] {
         // Type 0xEE sits in the second slot here and in the first slot in the next case. Neither
         // disk has a GPT header, yet the messages differ: only with the first slot is the header
         // parsed and its signature reported.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 1, 0xEE, 1, 100);
         return b;
       },
       0, {}, "protective MBR present but GPT header is invalid"},
      {"protective slot 1, damaged GPT",
       [] {
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0xEE, 1, 2047);
         return b;
       },
       0, {}, "invalid GPT signature"},
      {"start 0",
       [] {
         // Sector 0 holds the MBR itself, so a partition may not start there although its end is
         // well inside the disk.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x83, 0, 10);
         return b;
       },
       0, {}, "MBR partition extends beyond image bounds"},
      {"past the end",
       [] {
         // 2000 + 49 = 2049, one sector more than the disk has.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x83, 2000, 49);
         return b;
       },
       0, {}, "MBR partition extends beyond image bounds"},
      {"two containers",
       [] {
         // 0x05 and 0x0F both count as container types, so mixing them does not get round the
         // limit of one.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x05, 100, 10);
         test::mbr_slot(b, 0, 1, 0x0F, 200, 10);
         return b;
       },
       0, {}, "multiple MBR extended containers are unsupported"},
      {"primaries overlap",
       [] {
         // The first partition covers sectors 100 to 109 and the second starts at 109, so they
         // share exactly one sector.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x83, 100, 10);
         test::mbr_slot(b, 0, 1, 0x83, 109, 10);
         return b;
       },
       0, {}, "MBR primary partitions overlap"},
      {"container over a primary",
       [] {
         // 0x85 is a container type as well, and this container begins inside the primary's
         // sectors 100 to 109.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x83, 100, 10);
         test::mbr_slot(b, 0, 1, 0x85, 105, 100);
         return b;
       },
       0, {}, "MBR extended container overlaps a primary partition"},
      {"EBR without signature",
       [] {
         // Sector 100, where the first EBR should be, is all zeros and has no boot signature.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x05, 100, 100);
         return b;
       },
       0, {}, "invalid MBR extended partition record"},
      {"cyclic chain",
       [] {
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x05, 100, 100);
         // The second slot of an EBR links to the next one, counted from the start of the
         // container and not from the EBR it stands in. That is why the 10 in the EBR at 110 leads
         // to 100 + 10 = 110 again; counted from itself it would lead to 120.
         test::boot_signature(b, 100 * 512);
         test::mbr_slot(b, 100 * 512, 1, 0x05, 10, 10);  // to the EBR at 110
         test::boot_signature(b, 110 * 512);
         test::mbr_slot(b, 110 * 512, 1, 0x05, 10, 10);  // to itself
         return b;
       },
       0, {}, "cyclic MBR extended partition chain"},
      {"link outside the container",
       [] {
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x05, 100, 100);
         test::boot_signature(b, 100 * 512);
         // 100 + 100 = 200 is the first sector after the container, which covers 100 to 199.
         test::mbr_slot(b, 100 * 512, 1, 0x05, 100, 10);
         return b;
       },
       0, {}, "EBR link is outside extended container"},
      {"logical beyond the container",
       [] {
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x05, 100, 100);
         test::boot_signature(b, 100 * 512);
         // The start of a logical partition counts from its own EBR: 100 + 1 = 101. With 100
         // sectors it reaches sector 200, one past the container's last.
         test::mbr_slot(b, 100 * 512, 0, 0x83, 1, 100);
         return b;
       },
       0, {}, "logical partition exceeds extended container"},
      {"logicals overlap",
       [] {
         // Here the two bases differ: the link 5 counts from the container and gives 105, while
         // the start 1 in that EBR counts from 105 and gives 106, inside the first logical
         // partition.
         Bytes b = mbr_disk();
         test::mbr_slot(b, 0, 0, 0x05, 100, 100);
         test::boot_signature(b, 100 * 512);
         test::mbr_slot(b, 100 * 512, 0, 0x83, 1, 10);  // 101..111
         test::mbr_slot(b, 100 * 512, 1, 0x05, 5, 20);  // next EBR at 105
         test::boot_signature(b, 105 * 512);
         test::mbr_slot(b, 105 * 512, 0, 0x83, 1, 10);  // 106..116
         return b;
       },
       0, {}, "MBR partitions overlap"},
      {"GPT signature", gpt([](Bytes& b) { b[512] = 'X'; }), 0, {}, "invalid GPT signature"},
      {"GPT header size", gpt(header(12, 91, 4)), 0, {}, "invalid GPT header size"},
      {"GPT header checksum", gpt([](Bytes& b) { b[512 + 60] ^= 1; }), 0, {}, "GPT header checksum mismatch"},
      {"GPT 4097 entries", gpt(header(80, 4097, 4)), 0, {}, "unsupported GPT partition table dimensions"},
      {"GPT entry size 132", gpt(header(84, 132, 4)), 0, {}, "unsupported GPT partition table dimensions"},
      {"GPT no entries", gpt(header(80, 0, 4)), 0, {}, "unsupported GPT partition table dimensions"},
      {"GPT current LBA", gpt(header(24, 2, 8)), 0, {}, "invalid GPT header LBA bounds"},
      {"GPT backup at 1", gpt(header(32, 1, 8)), 0, {}, "invalid GPT header LBA bounds"},
      {"GPT last usable past the end", gpt(header(48, 2048, 8)), 0, {}, "invalid GPT header LBA bounds"},
      {"GPT array offset overflow", gpt(header(72, 1ull << 62, 8)), 0, {}, "GPT entry table offset overflow"},
      {"GPT array past the end", gpt(header(72, 2040, 8)), 0, {}, "GPT entry table exceeds image bounds"},
      {"GPT array at LBA 1", gpt(header(72, 1, 8)), 0, {},
       "GPT entry table overlaps a header or exceeds GPT metadata bounds"},
      {"GPT backup inside the array", gpt(header(32, 5, 8)), 0, {},
       "GPT entry table overlaps a header or exceeds GPT metadata bounds"},
      {"GPT array over usable space", gpt(header(40, 20, 8)), 0, {}, "primary GPT entry table overlaps usable partitions"},
      {"GPT array checksum", gpt([](Bytes& b) { b[1024 + 100] ^= 1; }), 0, {}, "GPT partition table checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.make();
    // Has to be fixed before the bytes are moved into the stream. Just one case declares a length
    // of its own, to claim more than the stream holds.
    const std::uint64_t length = c.length ? c.length : bytes.size();
    auto got = image_browser_open(test::memory(std::move(bytes)), length, c.sector);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
  }
}

// Entry changes of a GPT, with the array checksum kept right.
TEST(ImageBrowserOpen, RefusedGptEntries) {
  struct Case {
    const char* name;
    std::uint64_t first, last;
    const char* message;
  };
  // For the whole 64-bit range, last - first + 1 wraps to 0, so a check on the count alone could
  // take the entry for an empty one. Sector 10 lies in the entry array, before the usable space
  // that starts at 34.
  const std::vector<Case> cases = {
      {"last before first", 100, 99, "invalid GPT partition extent"},
      {"whole 64-bit range", 0, ~0ull, "invalid GPT partition extent"},
      {"before first usable", 10, 40, "GPT partition extends beyond image bounds"},
      {"after last usable", 2000, 2020, "GPT partition extends beyond image bounds"},
      {"overlaps the first entry", 34, 40, "GPT partitions overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = test::gpt_disk(2048, 128, 2);
    // The entry array starts at byte 1024 (LBA 2) with 128 bytes per entry. Within an entry the
    // first LBA is at 32 and the last one, inclusive, at 40.
    const std::size_t second = 1024 + 128;
    test::put(b, second + 32, c.first, 8);
    test::put(b, second + 40, c.last, 8);
    // The order matters: the array's checksum is stored at byte 88 of the header, which the
    // header's own checksum covers. The array is therefore summed first and the header resealed
    // after it; the other way round the header would not match.
    test::put(b, 512 + 88, disk::gpt_crc32(std::span<const std::uint8_t>(b.data() + 1024, 128 * 128)), 4);
    test::gpt_reseal(b);
    auto got = image_browser_open(test::memory(std::move(b)), 2048 * 512, 512);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ImageBrowserOpen, TablesWithoutPartitions) {
  // No boot signature, and an MBR with four empty slots: no table, no error.
  for (bool signature : {false, true}) {
    Bytes b(64 * 512);
    if (signature) test::boot_signature(b);
    test::mbr_slot(b, 0, 0, 0x83, 0, 0);  // a type without a count is empty
    auto got = image_browser_open(test::memory(std::move(b)), 64 * 512, 512);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->table_kind, TableKind::None);
    EXPECT_TRUE(got->partitions.empty());
  }
  // "EFI PART" at sector 1 is a GPT even when no slot has type 0xEE; an
  // entry without a name is named by its position in the array.
  Bytes b = test::gpt_disk(2048, 128, 3);
  // Replaces the protective slot with an ordinary type, so that nothing but the header at sector 1
  // says GPT.
  test::mbr_slot(b, 0, 0, 0x83, 1, 2047);
  // A zeroed type GUID marks an entry as unused. The two entries left keep their table numbers 2
  // and 3, in name and number, while their indexes start again at 0.
  std::memset(b.data() + 1024, 0, 128);  // the first entry becomes empty
  test::put(b, 512 + 88, disk::gpt_crc32(std::span<const std::uint8_t>(b.data() + 1024, 128 * 128)), 4);
  test::gpt_reseal(b);
  auto got = image_browser_open(test::memory(std::move(b)), 2048 * 512, 512);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->table_kind, TableKind::Gpt);
  ASSERT_EQ(got->partitions.size(), 2u);
  EXPECT_EQ(got->partitions[0].name, "Partition 2");
  EXPECT_EQ(got->partitions[0].number, 2u);
  EXPECT_EQ(got->partitions[0].index, 0u);
  EXPECT_EQ(got->partitions[1].name, "Partition 3");
}

TEST(ImageBrowserOpen, EbrChainLimit) {
  // 4096 EBRs each with one one-sector logical partition are walked; a link
  // to a 4097th EBR is refused.
  for (std::uint32_t ebrs : {4096u, 4097u}) {
    SCOPED_TRACE(ebrs);
    // Two sectors per EBR, one for the record and one for its logical partition. The container
    // starts at sector 2, so EBR i lies at 2 + 2 * i and the 4096 of them fill 8192 sectors.
    const std::uint64_t container = 2 * ebrs;
    Bytes b = mbr_disk(2 + container + 8);
    test::mbr_slot(b, 0, 0, 0x05, 2, container);
    for (std::uint32_t i = 0; i < ebrs; ++i) {
      const std::size_t at = (2 + 2ull * i) * 512;
      test::boot_signature(b, at);
      // Counted from its own EBR, so each partition is the single sector right behind its record.
      test::mbr_slot(b, at, 0, 0x83, 1, 1);
      // Counted from the container: EBR 0 links with 2 to the EBR at sector 4. The last EBR gets
      // no link, which ends the chain.
      if (i + 1 < ebrs) test::mbr_slot(b, at, 1, 0x05, 2ull * (i + 1), 2);
    }
    const std::uint64_t length = b.size();
    auto got = image_browser_open(test::memory(std::move(b)), length, 512);
    if (ebrs == 4096) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->partitions.size(), 4096u);
      EXPECT_EQ(got->partitions.back().name, "Logical 4096");
      // Logical numbers start at 5, so the 4096th is 4096 + 4.
      EXPECT_EQ(got->partitions.back().number, 4100u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "EBR chain exceeds traversal limit");
    }
  }
}

TEST(PartitionReader, BoundsBudgetAndWrites) {
  Bytes bytes(8192);
  // Each byte holds the low eight bits of its position. Byte 1000 is 232, while byte 0 is 0, so
  // the check on buf[0] below would notice a partition offset that was not added.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto image = shared_image_reader_new(test::memory(bytes));
  EXPECT_EQ(partition_reader_new(image, ~0ull, 2).error().message(), "reader range overflow");
  // 4096 + 4097 = 8193, one byte past the 8192 of the image.
  EXPECT_EQ(partition_reader_new(image, 4096, 4097).error().message(), "partition reader range exceeds image bounds");
  auto r = partition_reader_new(image, 1000, 3000);
  ASSERT_TRUE(r);
  // Far below the partition's 3000 bytes, so the budget runs out first: 600 bytes, then the
  // remaining 400, then the error.
  r->budget_bytes = 1000;
  std::vector<std::uint8_t> buf(600);
  EXPECT_EQ(partition_reader_read(*r, buf).value_or(0), 600u);
  EXPECT_EQ(buf[0], bytes[1000]);
  // A read crossing the budget stops at it; the next one inside the partition fails.
  EXPECT_EQ(partition_reader_read(*r, buf).value_or(0), 400u);
  EXPECT_EQ(partition_reader_read(*r, buf).error().message(), "filesystem read exceeds its bounded safety budget");
  // At the partition end a read returns 0 even with the budget spent.
  ASSERT_TRUE(partition_reader_seek(*r, 3000));
  // The fallback of 1 makes an error fail the test; with 0 it would pass for the expected end of
  // the partition.
  EXPECT_EQ(partition_reader_read(*r, buf).value_or(1), 0u);
  EXPECT_EQ(partition_reader_seek(*r, 3001).error().message(), "seek outside partition bounds");
  // Reads are cut at the partition end.
  auto whole = partition_reader_new(image, 1000, 3000);
  ASSERT_TRUE(partition_reader_seek(*whole, 2800));
  EXPECT_EQ(partition_reader_read(*whole, buf).value_or(0), 200u);
  // Unlike a plain read, which returns what there is, read_at has to fill the whole buffer. From
  // 2900 there are 100 bytes for 600, so it fails.
  EXPECT_EQ(partition_reader_read_at(*whole, 2900, buf).error().kind(), ErrorKind::UnexpectedEof);
  auto written = partition_reader_write(*whole, buf);
  EXPECT_EQ(written.error().message(), "image browsing is read-only");
  EXPECT_EQ(written.error().kind(), ErrorKind::PermissionDenied);
  // An empty write has nothing to change and succeeds with 0, even though the partition is
  // read-only.
  EXPECT_EQ(partition_reader_write(*whole, {}).value_or(1), 0u);
  EXPECT_TRUE(partition_reader_flush(*whole));
}

// Reports a size of 1 MiB on each seek, so that partitions can be opened over it, and throws on
// the first read. The exception thus strikes while the shared image is in use by a reader.
struct ThrowingStream final : BrowseStream {
  Result<std::uint64_t> seek(SeekFrom, std::int64_t) override { return std::uint64_t{1 << 20}; }
  Result<std::size_t> read(std::span<std::uint8_t>) override { throw std::runtime_error("stream failed"); }
};

TEST(PartitionReader, AFailedHolderPoisonsTheLock) {
  auto image = shared_image_reader_new(std::make_unique<ThrowingStream>());
  auto r = partition_reader_new(image, 0, 4096);
  ASSERT_TRUE(r);
  std::vector<std::uint8_t> buf(16);
  // The exception does not reach the caller: the read that met it already returns the lock error.
  EXPECT_EQ(partition_reader_read(*r, buf).error().message(), "image reader lock poisoned");
  // The failure belongs to the shared image and not to one reader. Opening another partition
  // worked before the read and is refused now, though the range is valid.
  EXPECT_EQ(partition_reader_new(image, 0, 16).error().message(), "image reader lock poisoned");
}

}  // namespace
}  // namespace morva::browse
