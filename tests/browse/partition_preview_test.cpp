// labels: unit root
// Partition previews: the naming and probing rules, the GPT backup health of
// real sgdisk disks and of their damaged copies, the preview limits and the
// cancel, and the local worker on a loop device presented as a disk.
#include "browse/partition_preview.hpp"

#include <gtest/gtest.h>

#include "browse/browse_streams.hpp"
#include "browse/presented_disk.hpp"
#include "disk/gpt.hpp"
#include "disk/windows_storage.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

using Tag = FilesystemKind::Tag;
using test::Bytes;

constexpr std::uint64_t kMiB = 1 << 20;

// A stream over bytes that counts its reads and can raise a cancel flag at a
// given read.
struct CountingStream final : BrowseStream {
  CountingStream(Bytes b, PreviewCancel c, int cancel_at) : inner(std::move(b)), cancel(std::move(c)), at(cancel_at) {}
  test::MemoryStream inner;
  PreviewCancel cancel;
  // Counted from one, because the counter is raised before it is compared: 1 means the first read,
  // and -1 never matches, so such a stream only counts.
  int at;
  // While this is null the stream neither counts nor cancels. The counter lives outside the stream
  // because the stream is moved into a PreviewReader and the test still needs the number
  // afterwards.
  int* reads = nullptr;
  Result<std::uint64_t> seek(SeekFrom w, std::int64_t o) override { return inner.seek(w, o); }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // The flag goes up before the inner read, which still delivers its data. The cancel therefore
    // shows only at a later check of the flag, not as a failure of this read.
    if (reads && ++*reads == at) cancel->store(true);
    return inner.read(buffer);
  }
};

// The default argument is evaluated on each call, so readers made without a flag do not share one.
PreviewReader reader_over(Bytes bytes, PreviewCancel cancel = std::make_shared<std::atomic<bool>>(false)) {
  return PreviewReader(test::memory(std::move(bytes)), std::move(cancel));
}

Result<PartitionPreview> preview_of(Bytes bytes, std::uint32_t sector = 512, const std::string& path = "/dev/sdz") {
  // Taken before the bytes are moved into the reader, since a moved-from buffer no longer has a
  // dependable size.
  const std::uint64_t length = bytes.size();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  PreviewReader reader = reader_over(std::move(bytes), cancel);
  // The reader and the preview get the same flag, as a cancel has to reach both the reads and the
  // loop over the partitions.
  return partition_preview_common(reader, path, length, sector, cancel);
}

// A Linux path that ends in a digit takes a "p" before the number, so nvme0n1 with 3 becomes
// nvme0n1p3 and not nvme0n13, while sda simply becomes sda5. The PhysicalDrive path ends in a
// digit as well but takes ":Partition". An empty path leaves the bare number.
TEST(PartitionPreviewNames, DeviceNames) {
  struct Case {
    const char* path;
    std::uint32_t number;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"\\\\.\\PhysicalDrive2", 1, "\\\\.\\PhysicalDrive2:Partition1"},
                                         {"/dev/nvme0n1", 3, "/dev/nvme0n1p3"},
                                         {"/dev/mmcblk0", 12, "/dev/mmcblk0p12"},
                                         {"/dev/sda", 5, "/dev/sda5"},
                                         {"", 1, "1"}})
    EXPECT_EQ(preview_partition_device_name(c.path, c.number), c.expected) << c.path;
}

TEST(PartitionPreviewNames, FilesystemNamesAndStatuses) {
  struct Case {
    FilesystemKind kind;
    const char* probed;  // nullptr: the name itself
    const char* name;
    const char* filesystem;
    const char* status;
  };
  auto un = [](const char* r) { return FilesystemKind::unsupported(r); };
  const std::string unsupported = "Unsupported for read-only browsing: ";
  // A reason that starts with "ext4: " is split: the name keeps the rest in parentheses, while the
  // filesystem column shows plain ext4 and the status shows only the rest. The "extra" case guards
  // against treating every reason that begins with "ext" as an ext filesystem.
  const std::vector<Case> cases = {
      {{Tag::Fat32, {}}, nullptr, "FAT32", "FAT32", "Supported for read-only browsing"},
      {{Tag::Ntfs, {}}, nullptr, "NTFS", "NTFS", "Supported for read-only browsing"},
      {{Tag::Ext4, {}}, nullptr, "ext4", "ext4", "Supported for read-only browsing"},
      {{Tag::Ext4NeedsRecovery, {}}, nullptr, "ext4*", "ext4*", "Journal recovery required"},
      {un("LUKS"), nullptr, "LUKS", "LUKS", "Unsupported for read-only browsing: LUKS"},
      {un("exFAT"), nullptr, "exFAT", "exFAT", "Unsupported for read-only browsing: exFAT"},
      {un("BitLocker"), nullptr, "BitLocker", "BitLocker", "Unsupported for read-only browsing: BitLocker"},
      {un("ext4: bigalloc feature is unsupported for browsing"), nullptr,
       "ext4 (unsupported: bigalloc feature is unsupported for browsing)", "ext4",
       "Unsupported for read-only browsing: bigalloc feature is unsupported for browsing"},
      {un("ext filesystem: only ext4 browsing is enabled"), nullptr, "ext2/ext3", "ext2/ext3",
       "Unsupported for read-only browsing: ext2/ext3"},
      {un("ext2/ext3"), nullptr, "ext2/ext3", "ext2/ext3", "Unsupported for read-only browsing: ext2/ext3"},
      // A dirty NTFS volume is named NTFS, and the row says it cannot be browsed.
      {un("NTFS volume is marked dirty and needs recovery"), nullptr, "NTFS", "NTFS",
       "Unsupported for read-only browsing: NTFS volume is marked dirty and needs recovery"},
      {un("extra"), nullptr, "extra", "extra", "Unsupported for read-only browsing: extra"},
      {un("unrecognized filesystem"), nullptr, "Unknown", "Unknown", "Unsupported for read-only browsing: Unknown"},
      {un("unrecognized filesystem"), "swap", "Unknown", "swap", "Unsupported for read-only browsing: swap"},
      {un("journal needs recovery"), nullptr, "journal needs recovery", "journal needs recovery",
       "Unsupported for read-only browsing: journal needs recovery"},
      {un("EFI System"), nullptr, "Unknown", "Unknown", "Unsupported for read-only browsing: Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.reason + c.name);
    const std::string name = preview_filesystem_name(c.kind);
    EXPECT_EQ(name, c.name);
    // The computed name is passed on unless the case supplies a probed one. With "swap" probed for
    // an unrecognized filesystem, both the filesystem and the status say swap although the name
    // stays Unknown.
    auto [filesystem, status] = preview_filesystem_status(c.kind, c.probed ? c.probed : name);
    EXPECT_EQ(filesystem, c.filesystem);
    EXPECT_EQ(status, c.status);
  }
  (void)unsupported;
}

TEST(PartitionPreviewProbe, Signatures) {
  morva::test::TempDir dir;
  // Formats a 1 MiB file with mkswap and returns its bytes. The size holds sixteen pages even at
  // the 64 KiB page size. The check is an EXPECT because a fatal assertion returns without a
  // value, which does not compile in a lambda that returns bytes.
  auto swap_file = [&](const std::string& name, std::vector<std::string> extra) {
    const auto path = dir / name;
    morva::test::make_sparse_file(path, 1 * kMiB);
    std::vector<std::string> argv = {"mkswap"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path.string());
    EXPECT_TRUE(morva::test::run_ok(argv));
    return test::read_all(path);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t length;
    const char* current;
    const char* expected;
  };
  Bytes luks(4096), bitlocker(4096), small_swap(4096);
  std::memcpy(luks.data(), "LUKS\xBA\xBE", 6);
  // The BitLocker signature sits in the OEM name field of the boot sector, behind the three bytes
  // of the jump instruction.
  std::memcpy(bitlocker.data() + 3, "-FVE-FS-", 8);
  // The swap signature fills the last ten bytes of the first page: 4086 + 10 = 4096. A partition
  // of 4096 bytes just contains it and one of 4095 does not, which the two small cases below rely
  // on.
  std::memcpy(small_swap.data() + 4086, "SWAPSPACE2", 10);
  const Bytes swap4k = swap_file("swap4k", {});
  const Bytes swap16k = swap_file("swap16k", {"-p", "16384"});
  const Bytes swap64k = swap_file("swap64k", {"-p", "65536"});
  // The probe at 4 KiB replaces even a known name, as the FAT32 case shows. The larger page sizes
  // count only while the current name is Unknown, and only if the signature ends inside the
  // partition: with 16 KiB pages it ends at byte 16384, beyond a length of 12288.
  const std::vector<Case> cases = {
      {"LUKS", luks, 4096, "Unknown", "LUKS"},
      {"BitLocker", bitlocker, 4096, "Unknown", "BitLocker"},
      {"swap at 4 KiB", swap4k, kMiB, "Unknown", "swap"},
      {"swap at 4 KiB in exactly 4 KiB", small_swap, 4096, "FAT32", "swap"},
      {"swap at 4 KiB in a shorter partition", small_swap, 4095, "Unknown", "Unknown"},
      {"swap at 16 KiB, second probe", swap16k, kMiB, "Unknown", "swap"},
      {"swap at 16 KiB, no second probe for a known name", swap16k, kMiB, "ext2/ext3", "ext2/ext3"},
      {"swap at 16 KiB beyond a 12 KiB partition", swap16k, 12288, "Unknown", "Unknown"},
      {"swap at 64 KiB", swap64k, kMiB, "Unknown", "swap"},
      {"nothing", Bytes(kMiB), kMiB, "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The partition starts 8192 bytes into the disk, so a probe that forgot to add the partition's
    // offset would look in the empty space before it and miss the signature.
    Bytes disk(8192);
    disk.insert(disk.end(), c.bytes.begin(), c.bytes.end());
    // At least 64 KiB follow the partition's start, so small cases do not run into the end of the
    // disk. In the 4095 case the whole signature is present on the disk, and only the length
    // passed to the probe rules it out.
    disk.resize(8192 + std::max<std::size_t>(c.bytes.size(), 65536));
    PreviewReader reader = reader_over(disk);
    auto got = preview_filesystem_probe(reader, 8192, c.length, c.current);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

// A real sgdisk disk with a known GUID and two partitions.
struct SgdiskDisk {
  // Must stay ahead of `path`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  morva::test::TempDir dir;
  std::filesystem::path path = dir / "disk.img";
  std::uint64_t bytes = 16 * kMiB;
  SgdiskDisk() {
    morva::test::make_sparse_file(path, bytes);
    // Partition 1 takes 4 MiB from sector 2048, that is 8192 sectors up to 10239. Partition 2 asks
    // for the first free start and gets 10240. A constructor cannot use a fatal assertion, so a
    // failed sgdisk is recorded and the test goes on.
    EXPECT_TRUE(morva::test::sgdisk_run(path, {"-U", "12345678-9ABC-DEF0-1122-334455667788", "-n", "1:2048:+4M",
                                               "-c", "1:alpha", "-n", "2:0:+4M", "-c", "2:unnamed"}));
  }
  Bytes read() const { return test::read_all(path); }
};

TEST(PartitionPreviewGpt, DiskGuidMatchesSgdisk) {
  SgdiskDisk disk;
  auto printed = morva::test::run_ok({"sgdisk", "-p", disk.path.string()});
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->find("Disk identifier (GUID): 12345678-9ABC-DEF0-1122-334455667788"), std::string::npos);
  PreviewReader reader = reader_over(disk.read());
  // GPT stores the first three GUID fields in little-endian order, so agreement with the text
  // sgdisk prints also proves the byte swapping. Only the letter case differs.
  EXPECT_EQ(preview_gpt_disk_guid(reader, 512).value_or(""), "12345678-9abc-def0-1122-334455667788");
  // All zeros, so sector 1 carries no GPT signature and the read reports the primary header as
  // unavailable.
  Bytes mbr_only(4096);
  PreviewReader none = reader_over(mbr_only);
  EXPECT_EQ(preview_gpt_disk_guid(none, 512).error().message(), "GPT primary header unavailable");
}

TEST(PartitionPreviewGpt, BackupStatusOfRealDisks) {
  SgdiskDisk disk;
  const Bytes original = disk.read();
  // Byte offset of the last sector, where sgdisk puts the backup header.
  const std::size_t last = original.size() - 512;
  // The backup entry array takes the 32 sectors before the header: 128 entries of 128 bytes are
  // 16384 bytes. On this disk of 32768 sectors it starts at sector 32735 and the header is sector
  // 32767.
  const std::uint64_t array_at = original.size() - 33 * 512;
  // Recomputes the header checksum after an edit. Without it the edited headers would already fail
  // as Corrupted, and the comparison of their fields that yields Mismatch would not be tested.
  auto reseal_backup = [last](Bytes& b) { disk::gpt_header_set_crc(std::span<std::uint8_t>(b.data() + last, 512)); };
  struct Case {
    const char* name;
    // Each case builds its own damaged copy, so the damage of one does not carry over into the
    // next.
    std::function<Bytes()> make;
    GptBackupStatus expected;
  };
  const std::vector<Case> cases = {
      {"valid", [&] { return original; }, GptBackupStatus::Valid},
      {"copied onto a larger disk",
       [&] {
         Bytes b = original;
         // The added space is zeros. The backup stays at sector 32767, which is still intact but
         // no longer the last sector of the disk.
         b.resize(b.size() + 8 * kMiB);
         return b;
       },
       GptBackupStatus::NotAtEnd},
      {"backup header checksum",
       [&] {
         Bytes b = original;
         // This byte belongs to the disk GUID, like the one changed in the "different disk GUID"
         // case. Here the header is not resealed, so the checksum fails first and the result is
         // Corrupted, not Mismatch.
         b[last + 60] ^= 0xFF;
         return b;
       },
       GptBackupStatus::Corrupted},
      {"backup entry array checksum",
       [&] {
         Bytes b = original;
         // Hits the name of the first entry. The backup header keeps a good checksum of its own,
         // so only the array's checksum can reveal this.
         b[array_at + 60] ^= 0xFF;
         return b;
       },
       GptBackupStatus::Corrupted},
      {"zeroed backup",
       [&] {
         Bytes b = original;
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(array_at), b.end(), 0);
         return b;
       },
       GptBackupStatus::Missing},
      {"zeroed backup on a larger disk",
       [&] {
         Bytes b = original;
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(array_at), b.end(), 0);
         // The backup is both gone and away from the new end of the disk. Missing takes precedence
         // over NotAtEnd.
         b.resize(b.size() + kMiB);
         return b;
       },
       GptBackupStatus::Missing},
      {"malformed revision",
       [&] {
         Bytes b = original;
         // The revision is stored as the bytes 00 00 01 00 from offset 8, so a 2 at offset 10
         // turns revision 1.0 into 2.0.
         b[last + 10] = 2;
         reseal_backup(b);
         return b;
       },
       GptBackupStatus::Mismatch},
      {"own LBA wrong",
       [&] {
         Bytes b = original;
         test::put(b, last + 24, 5, 8);
         reseal_backup(b);
         return b;
       },
       GptBackupStatus::Mismatch},
      {"different disk GUID",
       [&] {
         Bytes b = original;
         b[last + 56] ^= 1;
         reseal_backup(b);
         return b;
       },
       GptBackupStatus::Mismatch},
      {"primary entry array damaged",
       [&] {
         Bytes b = original;
         // The primary entry array starts at sector 2, byte 1024. The backup is untouched here and
         // the status is still Corrupted, so that status alone does not tell which copy is
         // damaged.
         b[1024 + 60] ^= 1;
         return b;
       },
       GptBackupStatus::Corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.make();
    const std::uint64_t length = bytes.size();
    PreviewReader reader = reader_over(std::move(bytes));
    auto got = preview_gpt_backup_status(reader, 512, length);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(static_cast<int>(*got), static_cast<int>(c.expected));
  }
  PreviewReader reader = reader_over(original);
  // A length that is not a whole number of sectors, and below it a sector size of zero, give
  // Unchecked and not an error. The fallback is Valid so that an error would fail the comparison.
  EXPECT_EQ(preview_gpt_backup_status(reader, 512, original.size() - 1).value_or(GptBackupStatus::Valid),
            GptBackupStatus::Unchecked);
  EXPECT_EQ(preview_gpt_backup_status(reader, 0, original.size()).value_or(GptBackupStatus::Valid),
            GptBackupStatus::Unchecked);
  // sgdisk agrees with the copy onto a larger disk having its backup misplaced.
  Bytes larger = original;
  larger.resize(larger.size() + 8 * kMiB);
  const auto larger_path = disk.dir / "larger.img";
  morva::test::write_file(larger_path, std::string(larger.begin(), larger.end()));
  // Only the text of the verdict is examined, not the exit status.
  auto verdict = morva::test::run_child({"sgdisk", "-v", larger_path.string()});
  EXPECT_NE(verdict.out.find("secondary header's self-pointer"), std::string::npos) << verdict.out;
}

TEST(PartitionPreviewCommon, GptPreviewOfARealDisk) {
  SgdiskDisk disk;
  morva::test::TempDir fs;
  const auto ext = fs / "ext4";
  morva::test::make_sparse_file(ext, 4 * kMiB);
  ASSERT_TRUE(morva::test::mkfs("ext4", ext));
  // Byte 1048576 is the start of partition 1, and the 4 MiB filesystem fills that partition
  // exactly. Partition 2 stays zeroed and must therefore come out as Unknown.
  ASSERT_TRUE(test::place_file(ext, disk.path, 2048 * 512));
  auto got = preview_of(disk.read(), 512, "\\\\.\\PhysicalDrive2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->table_kind, PreviewTableKind::Gpt);
  EXPECT_EQ(got->gpt_disk_guid.value_or(""), "12345678-9abc-def0-1122-334455667788");
  EXPECT_EQ(got->gpt_backup, GptBackupStatus::Valid);
  // A copy covers the disk up to the end of its last partition.
  EXPECT_EQ(got->planned_copy_end, (2048 + 2 * 8192) * 512ull);
  // The planned end above is sector 18432, or 9 MiB of the 16 MiB disk, so the backup GPT at the
  // end lies outside it.
  ASSERT_EQ(got->partitions.size(), 2u);
  const auto& a = got->partitions[0];
  EXPECT_EQ(a.device_name, "\\\\.\\PhysicalDrive2:Partition1");
  EXPECT_EQ(a.filesystem, "ext4");
  EXPECT_EQ(a.status, "Supported for read-only browsing");
  EXPECT_EQ(a.name, "alpha");
  EXPECT_EQ(a.number, 1u);
  EXPECT_EQ(a.length_bytes, 4 * kMiB);
  EXPECT_EQ(got->partitions[1].filesystem, "Unknown");
  EXPECT_EQ(got->partitions[1].status, "Unsupported for read-only browsing: Unknown");
}

TEST(PartitionPreviewCommon, MbrAndNoTable) {
  morva::test::TempDir dir;
  const auto path = dir / "mbr.img";
  morva::test::make_sparse_file(path, 8 * kMiB);
  ASSERT_TRUE(morva::test::sfdisk_apply(path, "label: dos\nstart=2048, size=4096, type=83\n"));
  auto mbr = preview_of(test::read_all(path));
  ASSERT_TRUE(mbr) << mbr.error().message();
  EXPECT_EQ(mbr->table_kind, PreviewTableKind::Mbr);
  EXPECT_FALSE(mbr->gpt_disk_guid);
  EXPECT_FALSE(mbr->gpt_backup);
  // Sector 6144, which is 3 MiB of the 8 MiB image.
  EXPECT_EQ(mbr->planned_copy_end, (2048 + 4096) * 512ull);
  ASSERT_EQ(mbr->partitions.size(), 1u);
  EXPECT_EQ(mbr->partitions[0].device_name, "/dev/sdz1");

  auto none = preview_of(Bytes(kMiB));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->table_kind, PreviewTableKind::None);
  EXPECT_TRUE(none->partitions.empty());
  EXPECT_FALSE(none->gpt_backup);
  // With no table there is no last partition to stop at, so the plan covers the whole disk.
  EXPECT_EQ(none->planned_copy_end, kMiB);

  // A table the layout reader refuses only loses the planned end; one the
  // browser refuses fails the preview.
  Bytes bad(kMiB);
  test::boot_signature(bad);
  test::mbr_slot(bad, 0, 0, 0x83, 0, 10);
  EXPECT_EQ(preview_of(bad).error().message(), "MBR partition extends beyond image bounds");
}

TEST(PartitionPreviewCommon, PartitionLimit) {
  // A GPT of 4096 used entries is previewed.
  Bytes gpt = test::gpt_disk(2 + 32 * 32 * 2 + 2 * 4096 + 16, 4096, 4096);
  auto many = preview_of(gpt);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->partitions.size(), 4096u);
  EXPECT_EQ(many->partitions.back().number, 4096u);
  // One primary and 4096 logical partitions are one too many.
  const std::uint64_t container = 2 * 4096;
  // The disk has 8204 sectors: the extended container occupies sectors 2 to 8193, with some room
  // after it.
  Bytes mbr(static_cast<std::size_t>((4 + container + 8) * 512));
  test::boot_signature(mbr);
  test::mbr_slot(mbr, 0, 0, 0x83, 1, 1);
  test::mbr_slot(mbr, 0, 1, 0x05, 2, container);
  // Each logical partition takes two sectors, its own table and one data sector. For i = 1 the
  // table is sector 4 and the data sector 5; the last pair, 8192 and 8193, ends exactly with the
  // container.
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const std::size_t at = (2 + 2ull * i) * 512;
    test::boot_signature(mbr, at);
    // The start of a logical partition counts from the table that describes it, so 1 is the sector
    // right after that table.
    test::mbr_slot(mbr, at, 0, 0x83, 1, 1);
    // The link to the next table counts from the start of the container instead, hence 2 * (i +
    // 1). The last table gets no link, which ends the chain.
    if (i + 1 < 4096) test::mbr_slot(mbr, at, 1, 0x05, 2ull * (i + 1), 2);
  }
  auto too_many = preview_of(mbr);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "partition count exceeds preview limit");
  EXPECT_EQ(too_many.error().kind(), ErrorKind::InvalidData);
}

TEST(PartitionPreviewCommon, CancelDuringThePartitionLoop) {
  SgdiskDisk disk;
  const Bytes bytes = disk.read();
  // Count the reads of a whole preview, then raise the cancel flag at the
  // read before the last: it falls inside the partition loop.
  int total = 0;
  {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto stream = std::make_unique<CountingStream>(bytes, cancel, -1);
    stream->reads = &total;
    PreviewReader reader(std::move(stream), cancel);
    ASSERT_TRUE(partition_preview_common(reader, "/dev/sdz", bytes.size(), 512, cancel));
  }
  // Raising the flag during the very last read must still cancel the preview, so the flag has to
  // be checked after that read too and not only before the next one.
  for (int at : {total - 1, total}) {
    SCOPED_TRACE(at);
    int reads = 0;
    // A new flag for each round, since a raised one stays raised and would cancel the next preview
    // at its start.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto stream = std::make_unique<CountingStream>(bytes, cancel, at);
    stream->reads = &reads;
    PreviewReader reader(std::move(stream), cancel);
    auto got = partition_preview_common(reader, "/dev/sdz", bytes.size(), 512, cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "partition preview cancelled");
  }
}

TEST(PartitionPreviewWorkers, ClearedAndCancelledBeforeStart) {
  {
    // The worker runs on this thread and there is one slot for its reply, so it can finish before
    // anyone receives, and try_recv then finds the reply without waiting.
    auto [tx, rx] = channel<PreviewReply>(1);
    partition_preview_cleared_run("k1", std::move(tx));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->key, "k1");
    EXPECT_EQ(reply->result.error().message(), "preview cleared");
    EXPECT_EQ(reply->result.error().kind(), ErrorKind::Interrupted);
  }
  {
    auto [tx, rx] = channel<PreviewReply>(1);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    disk::LocalDisk disk;
    // No such disk is set up. Getting the cancel message and not an error from opening the disk
    // shows that a flag raised beforehand wins.
    disk.path = "\\\\.\\PhysicalDrive99";
    partition_preview_local_run(disk, "k2", cancel, std::move(tx));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->key, "k2");
    EXPECT_EQ(reply->result.error().message(), "partition preview cancelled");
    EXPECT_EQ(reply->result.error().kind(), ErrorKind::Interrupted);
  }
  {
    // A receiver that is gone is not an error for the worker.
    auto [tx, rx] = channel<PreviewReply>(1);
    { auto gone = std::move(rx); }
    partition_preview_cleared_run("k3", std::move(tx));
  }
}

TEST(PartitionPreviewWorkers, LocalDiskOnAPresentedLoopDevice) {
  MORVA_REQUIRE_ROOT();
  morva::test::TempDir dir;
  const auto backing = dir / "disk.img";
  morva::test::make_sparse_file(backing, 64 * kMiB);
  // Each 16 MiB partition is 32768 sectors, so the second starts at sector 34816, where the ext4
  // image is placed below.
  ASSERT_TRUE(morva::test::sgdisk_run(backing, {"-n", "1:2048:+16M", "-t", "1:0700", "-c", "1:windows", "-n",
                                                "2:0:+16M", "-t", "2:8300", "-c", "2:linux"}));
  const auto ntfs = dir / "ntfs";
  morva::test::make_sparse_file(ntfs, 16 * kMiB);
  // mkntfs needs -F because its target is a regular file and not a block device.
  ASSERT_TRUE(morva::test::run_ok({"mkntfs", "-Q", "-F", "-q", ntfs.string()}));
  ASSERT_TRUE(test::place_file(ntfs, backing, 2048 * 512));
  const auto ext = dir / "ext4";
  morva::test::make_sparse_file(ext, 16 * kMiB);
  ASSERT_TRUE(morva::test::mkfs("ext4", ext));
  ASSERT_TRUE(test::place_file(ext, backing, (2048 + 32768) * 512));
  std::string why;
  auto loop = morva::test::LoopDevice::attach(backing, {}, &why);
  ASSERT_TRUE(loop) << why;
  // present_sata_disk finds the disk again by its serial, so the process id keeps parallel runs
  // apart.
  const std::string serial = "PREVIEW-" + std::to_string(::getpid());
  const int status = morva::test::run_in_private_mounts([&] {
    disk::LocalDisk disk;
    // A fatal failure inside the helper leaves only the helper. Without this wrapper the worker
    // would be run on a disk that was never filled in.
    ASSERT_NO_FATAL_FAILURE(test::present_sata_disk(loop->name(), serial, "Preview", disk));
    auto [tx, rx] = channel<PreviewReply>(1);
    partition_preview_local_run(disk, "key", std::make_shared<std::atomic<bool>>(false), std::move(tx));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->key, "key");
    ASSERT_TRUE(reply->result) << reply->result.error().message();
    const PartitionPreview& p = *reply->result;
    EXPECT_EQ(p.table_kind, PreviewTableKind::Gpt);
    EXPECT_EQ(p.gpt_backup, GptBackupStatus::Valid);
    EXPECT_TRUE(p.gpt_disk_guid);
    EXPECT_EQ(p.planned_copy_end, (2048 + 2 * 32768) * 512ull);
    ASSERT_EQ(p.partitions.size(), 2u);
    EXPECT_EQ(p.partitions[0].device_name, disk.path + ":Partition1");
    EXPECT_EQ(p.partitions[0].filesystem, "NTFS");
    EXPECT_EQ(p.partitions[0].name, "windows");
    EXPECT_EQ(p.partitions[1].device_name, disk.path + ":Partition2");
    EXPECT_EQ(p.partitions[1].filesystem, "ext4");
    EXPECT_EQ(p.partitions[1].status, "Supported for read-only browsing");
    EXPECT_EQ(p.partitions[1].length_bytes, 16 * kMiB);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::browse
