// labels: unit root
#include "disk/partition_boundary_plan.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "disk/gpt.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/table_test_support.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::fails_with;
using test::pread_bytes;
using test::pwrite_bytes;
using test::MemorySource;

// Makes a source of 512,000,000 bytes with 512-byte sectors; its last LBA is 999999.
constexpr std::uint64_t kSectors = 1000000;

// Writes an image the way the capture lays out a compacted GPT disk: the
// source's first A sectors, zeros, the backup array and the plan's sectors.
void write_compacted(const std::filesystem::path& source, const std::filesystem::path& out, const CompactGptPlan& plan) {
  test::make_sparse_file(out, plan.target_bytes);
  const std::uint64_t b = plan.sector_bytes;
  // Metadata only: the partitions' data is sparse zeros in these fixtures.
  pwrite_bytes(out, 0, pread_bytes(source, 0, static_cast<std::size_t>(b * (2 + plan.source.array_sectors()))));
  // The order counts: the copied prefix already holds the source's MBR and primary header, which
  // describe the larger disk, and these two writes replace them. Only the primary array is kept
  // from the copy.
  pwrite_bytes(out, 0, plan.mbr);
  pwrite_bytes(out, b, plan.primary_header);
  // The backup array sits directly after the last partition, followed by the backup header in the
  // very last sector of the target.
  pwrite_bytes(out, plan.backup_array_lba * b, plan.source.entries_padded);
  pwrite_bytes(out, plan.target_bytes - b, plan.backup_header);
}

// dir must stay declared before path, whose initializer uses it. The directory also lives as long
// as the struct, so an opened source should not outlive its GptDisk. The constructor uses EXPECT
// because ASSERT returns from the function, which a constructor does not allow.
struct GptDisk {
  test::TempDir dir;
  std::filesystem::path path = dir / "source.img";
  explicit GptDisk(const std::vector<std::string>& args, std::uint64_t sectors = kSectors) {
    test::make_sparse_file(path, sectors * 512);
    EXPECT_TRUE(test::sgdisk_run(path, args));
  }
};

// The last partition ends at LBA 499999, so the boundary is 500000. Adding 32 sectors for the
// backup array and 1 for the backup header gives the smallest target, 500033 sectors.
TEST(GptCompactPlan, MillionSectorDiskWhoseLastPartitionEndsEarly) {
  GptDisk disk({"-n", "1:2048:199999", "-t", "1:8300", "-n", "2:200000:499999", "-t", "2:0700", "-c", "2:data"});
  auto source = FilePartitionSource::open(disk.path);
  ASSERT_TRUE(source);
  auto gpt = gpt_read_validated(*source, 512, kSectors);
  // Two levels are checked: the outer result reports a failed read or validation, the inner
  // optional whether a GPT was found at all. That is why the value is reached with a double
  // dereference.
  ASSERT_TRUE(gpt && gpt->has_value());
  EXPECT_EQ(gpt_compact_size_lbas(**gpt).value(), 500033u);

  auto plan = gpt_compact_plan(*source, 500033ull * 512, 512);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(plan->has_value());
  const auto& p = **plan;
  EXPECT_EQ(p.boundary_bytes, 500000ull * 512);
  EXPECT_EQ(p.backup_array_lba, 500000u);
  // Offsets within a GPT header: 24 is the header's own LBA, 48 the last usable LBA and 72 the
  // start of its entry array. With 500033 sectors the backup header lands at 500032, its array at
  // 500000, and usable space ends at 499999.
  EXPECT_EQ(le_read(p.backup_header, 24, 8), 500032u);
  EXPECT_EQ(le_read(p.backup_header, 72, 8), 500000u);
  EXPECT_EQ(le_read(p.primary_header, 48, 8), 499999u);
  // The sector count of the first MBR entry, the protective one. It covers everything after LBA 0,
  // so 500033 - 1 = 500032.
  EXPECT_EQ(le_read(p.mbr, 446 + 12, 4), 500032u);

  // The compacted image is a valid disk of its own ...
  auto compacted = disk.dir / "compacted.img";
  write_compacted(disk.path, compacted, p);
  EXPECT_TRUE(test::sgdisk_verify_clean(compacted));
  // ... and its headers are those sgdisk -e makes on a copy truncated to the compact size.
  auto relocated = disk.dir / "relocated.img";
  test::make_sparse_file(relocated, p.target_bytes);
  // 34 sectors are the MBR, the primary header and the 32-sector array. The copy has no backup
  // table, and sgdisk -e writes a new one at the end of the shorter image.
  pwrite_bytes(relocated, 0, pread_bytes(disk.path, 0, 34 * 512));
  ASSERT_TRUE(test::sgdisk_run(relocated, {"-e"}));
  EXPECT_EQ(pread_bytes(relocated, 512, 512), p.primary_header);
  EXPECT_EQ(pread_bytes(relocated, p.target_bytes - 512, 512), p.backup_header);
  EXPECT_EQ(pread_bytes(relocated, p.backup_array_lba * 512, 32 * 512), p.source.entries_padded);

  // One sector below the minimum already fails. The next case, 33 sectors, is just the size of the
  // backup array and header and is refused with a different message.
  EXPECT_TRUE(fails_with(gpt_compact_plan(*source, 500032ull * 512, 512), ErrorKind::InvalidData,
                         "target cannot fit the source partitions and GPT metadata"));
  EXPECT_TRUE(fails_with(gpt_compact_plan(*source, 33ull * 512, 512), ErrorKind::InvalidData,
                         "target too small for backup GPT metadata"));
  // Only the refusal of a too small target carries the payload callers decide by.
  EXPECT_TRUE(is_destination_too_small(gpt_compact_plan(*source, 500032ull * 512, 512).error()));
  EXPECT_FALSE(is_destination_too_small(gpt_compact_plan(*source, 500033ull * 512, 1024).error()));
  EXPECT_TRUE(is_destination_too_small(partition_boundary_unfit_error()));
  // 500033 * 512 is not a multiple of 1024 either, so this message shows that the sector size is
  // checked before the target size.
  EXPECT_TRUE(fails_with(gpt_compact_plan(*source, 500033ull * 512, 1024), ErrorKind::InvalidData,
                         "logical sector size must be 512 or 4096 bytes"));
  EXPECT_TRUE(fails_with(gpt_compact_plan(*source, 500033ull * 512 + 1, 512), ErrorKind::InvalidData,
                         "source and target sizes must be nonzero logical-sector multiples"));
  EXPECT_TRUE(fails_with(gpt_compact_plan(*source, 0, 512), ErrorKind::InvalidData,
                         "source and target sizes must be nonzero logical-sector multiples"));

  // A larger target moves the backup to its end and raises the last usable LBA.
  const std::uint64_t big = (1ull << 33) + 100;  // more than 0xFFFFFFFF + 1 sectors
  // Only the target size passed in grows; the source stays at a million sectors and no file of
  // this size is created. The boundary therefore remains at 500000.
  auto larger = gpt_compact_plan(*source, big * 512, 512);
  ASSERT_TRUE(larger && larger->has_value());
  EXPECT_EQ((*larger)->boundary_bytes, 500000ull * 512);
  // From the end of the target: the header takes the last sector, the array starts at big - 33,
  // and the sector before it, big - 34, is the last usable one.
  EXPECT_EQ(le_read((*larger)->primary_header, 48, 8), big - 34);
  EXPECT_EQ(le_read((*larger)->backup_header, 72, 8), big - 33);
  // The MBR count field has 32 bits, so big - 1 does not fit and the field saturates instead of
  // wrapping.
  EXPECT_EQ(le_read((*larger)->mbr, 446 + 12, 4), 0xFFFFFFFFu);
}

// The same layout with larger sectors: the image has 65536 sectors of 4096 bytes, and the entry
// array needs fewer of them.
TEST(GptCompactPlan, FourKSectorLoopDeviceCompactsToAValidDisk) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto path = dir / "gpt4k.img";
  test::make_sparse_file(path, 256ull << 20);
  // sgdisk takes the sector size from a block device, whereas a plain image file would be treated
  // as having 512-byte sectors. The result is attached the same way before it is verified.
  auto loop = test::LoopDevice::attach(path, {.sector_size = 4096});
  ASSERT_TRUE(loop);
  ASSERT_TRUE(test::sgdisk_run(loop->device(), {"-n", "1:256:+16M", "-n", "2:0:+32M"}));
  auto source = FilePartitionSource::open(loop->device());
  ASSERT_TRUE(source);
  auto gpt = gpt_read_validated(*source, 4096, (256ull << 20) / 4096);
  ASSERT_TRUE(gpt && gpt->has_value());
  const std::uint64_t c = gpt_compact_size_lbas(**gpt).value();
  auto plan = gpt_compact_plan(*source, c * 4096, 4096);
  ASSERT_TRUE(plan && plan->has_value());
  // The 16 KiB entry array fills 4 sectors of 4096 bytes, and the header takes 1 more, so the
  // array starts 5 sectors before the end.
  EXPECT_EQ((*plan)->backup_array_lba, c - 5);

  auto out = dir / "compact4k.img";
  // The metadata is read from the backing file, not from the loop device; byte offsets are the
  // same in both.
  write_compacted(path, out, **plan);
  auto out_loop = test::LoopDevice::attach(out, {.sector_size = 4096});
  ASSERT_TRUE(out_loop);
  EXPECT_TRUE(test::sgdisk_verify_clean(out_loop->device()));
}

// With no partition to set the boundary, the plan still leaves one usable sector. LBAs 0 to 33
// hold the MBR, header and array, and LBA 34 is that sector, which gives a boundary of 35 and a
// total of 35 + 32 + 1 = 68.
TEST(GptCompactPlan, TableWithoutPartitionsKeepsOneUsableSector) {
  GptDisk disk({"-o"}, 4096);
  auto source = FilePartitionSource::open(disk.path);
  ASSERT_TRUE(source);
  auto gpt = gpt_read_validated(*source, 512, 4096);
  ASSERT_TRUE(gpt && gpt->has_value());
  EXPECT_EQ(gpt_compact_size_lbas(**gpt).value(), 35u + 32 + 1);
  auto plan = gpt_compact_plan(*source, 68 * 512, 512);
  ASSERT_TRUE(plan && plan->has_value());
  EXPECT_EQ((*plan)->boundary_bytes, 35u * 512);
  auto out = disk.dir / "empty-compact.img";
  write_compacted(disk.path, out, **plan);
  EXPECT_TRUE(test::sgdisk_verify_clean(out));
}

// Covers a repaired GPT, a GPT with repair off, an MBR disk and a disk with no table. The kind and
// fallback together tell the caller which case applied.
TEST(PartitionBoundaryPlan, TheFourOutcomes) {
  GptDisk gpt_disk({"-n", "1:2048:499999"});
  const std::uint64_t s = kSectors * 512;
  auto gpt_source = FilePartitionSource::open(gpt_disk.path);
  ASSERT_TRUE(gpt_source);

  // The target of 600000 sectors is larger than needed, yet only the 500000 sectors up to the
  // partition end are to be copied. The rebuilt backup table comes from compact and is not counted
  // in copy_bytes.
  auto repaired = partition_boundary_plan(*gpt_source, s, 600000ull * 512, 512, true);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(repaired->kind, BoundaryKind::GptBoundary);
  EXPECT_EQ(repaired->fallback, BoundaryFallback::NoFallback);
  ASSERT_TRUE(repaired->compact);
  EXPECT_EQ(repaired->copy_bytes, 500000ull * 512);
  EXPECT_EQ(repaired->layout_bytes, repaired->copy_bytes);
  EXPECT_FALSE(repaired->records);

  // Repair off: the full capacity even for a smaller target (the caller then refuses).
  auto unrepaired = partition_boundary_plan(*gpt_source, s, 1000ull * 512, 512, false);
  ASSERT_TRUE(unrepaired);
  EXPECT_EQ(unrepaired->kind, BoundaryKind::FullCapacity);
  EXPECT_EQ(unrepaired->fallback, BoundaryFallback::GptRepairDisabled);
  EXPECT_EQ(unrepaired->copy_bytes, s);
  EXPECT_FALSE(unrepaired->compact);

  Bytes dos(2048 * 512);
  test::put_signature(dos, 0);
  test::put_mbr_entry(dos, 0, 0, 0x80, 0x83, 64, 100);
  // The extended container starts at sector 300 and spans 200, so it ends at 500, past the primary
  // partition's end at 164. The logical partition inside ends earlier, and the boundary must still
  // be 500.
  test::put_mbr_entry(dos, 0, 1, 0, 0x05, 300, 200);
  test::put_signature(dos, 300 * 512);
  test::put_mbr_entry(dos, 300 * 512, 0, 0, 0x83, 10, 20);
  // The repair flag concerns GPT only, so the MBR and blank results must be the same for both
  // values.
  for (bool repair : {true, false}) {
    MemorySource mbr_source(dos);
    auto plan = partition_boundary_plan(mbr_source, dos.size(), dos.size(), 512, repair);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->kind, BoundaryKind::MbrBoundary);
    EXPECT_EQ(plan->fallback, BoundaryFallback::NoFallback);
    EXPECT_EQ(plan->copy_bytes, 500u * 512);
    EXPECT_FALSE(plan->records);

    MemorySource blank{Bytes(2048 * 512)};
    auto full = partition_boundary_plan(blank, 2048 * 512, 2048 * 512, 512, repair);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, BoundaryKind::FullCapacity);
    EXPECT_EQ(full->fallback, BoundaryFallback::NoRecognizedTable);
    EXPECT_EQ(full->copy_bytes, 2048u * 512);
  }
}

// A damaged GPT is an error with repair on or off. Falling back to the protective MBR or to full
// capacity would hide the damage from the caller.
TEST(PartitionBoundaryPlan, RefusalsAndInvalidGptNeverFallsBackToMbr) {
  GptDisk gpt_disk({"-n", "1:2048:4000"}, 8192);
  auto bytes_text = test::read_file(gpt_disk.path);
  Bytes broken(bytes_text.begin(), bytes_text.end());
  // Flipping one bit of the stored checksum leaves the signature intact, so the table is still
  // recognized as GPT and then fails validation.
  broken[512 + 16] ^= 1;  // header CRC
  for (bool repair : {true, false}) {
    MemorySource source(broken);
    EXPECT_TRUE(fails_with(partition_boundary_plan(source, broken.size(), broken.size(), 512, repair),
                           ErrorKind::InvalidData, "GPT header CRC mismatch"));
  }
  // One sector is a valid multiple of 512 but cannot also hold a GPT header. The sizes of 700 and
  // 0 below fail the earlier multiple check instead.
  MemorySource one{Bytes(512)};
  EXPECT_TRUE(fails_with(partition_boundary_plan(one, 512, 512, 512, false), ErrorKind::InvalidData,
                         "source is too small to contain disk metadata"));
  EXPECT_TRUE(fails_with(partition_boundary_plan(one, 700, 512, 512, false), ErrorKind::InvalidData,
                         "source size is not a nonzero logical-sector multiple"));
  EXPECT_TRUE(fails_with(partition_boundary_plan(one, 0, 512, 512, false), ErrorKind::InvalidData,
                         "source size is not a nonzero logical-sector multiple"));
  EXPECT_TRUE(fails_with(partition_boundary_plan(one, 4096, 4096, 2048, false), ErrorKind::InvalidData,
                         "logical sector size must be 512 or 4096 bytes"));
}

// Plans from captured bytes instead of a readable disk. The first MiB holds the primary table and
// the last MiB the backup, and the result must match what gpt_compact_plan makes from the disk
// itself.
TEST(PartitionBoundaryPlanImage, CapturedHeadAndTail) {
  GptDisk disk({"-n", "1:2048:499999"});
  const std::uint64_t s = kSectors * 512;
  const Bytes head = pread_bytes(disk.path, 0, 1 << 20);
  const Bytes tail = pread_bytes(disk.path, s - (1 << 20), 1 << 20);
  auto plan = partition_boundary_plan_image(head, tail, s, s, 512, true);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->kind, BoundaryKind::GptBoundary);
  EXPECT_EQ(plan->copy_bytes, 500000ull * 512);
  auto source = FilePartitionSource::open(disk.path);
  ASSERT_TRUE(source);
  auto native = gpt_compact_plan(*source, s, 512);
  ASSERT_TRUE(native && native->has_value());
  // The headers must agree byte for byte, checksums included, so planning from a capture cannot
  // drift from planning on the real disk.
  EXPECT_EQ(plan->compact->primary_header, (*native)->primary_header);
  EXPECT_EQ(plan->compact->backup_header, (*native)->backup_header);

  auto unrepaired = partition_boundary_plan_image(head, tail, s, s, 512, false);
  ASSERT_TRUE(unrepaired);
  EXPECT_EQ(unrepaired->fallback, BoundaryFallback::GptRepairDisabled);

  // An extended container is planned up to its end without reading any EBR
  // (its EBR sectors lie outside the captured prefix).
  Bytes prefix(64 * 1024);
  test::put_signature(prefix, 0);
  test::put_mbr_entry(prefix, 0, 0, 0, 0x83, 2048, 2048);
  test::put_mbr_entry(prefix, 0, 1, 0, 0x0F, 8192, 8192);
  // The empty tail is accepted because an MBR disk has no backup table at its end.
  auto mbr = partition_boundary_plan_image(prefix, {}, s, s, 512, true);
  ASSERT_TRUE(mbr) << mbr.error().message();
  EXPECT_EQ(mbr->kind, BoundaryKind::MbrBoundary);
  EXPECT_EQ(mbr->copy_bytes, 16384u * 512);

  // The flag selects which size check speaks first. With repair on, a zero target or an uneven
  // source gives the shared source-and-target message; with repair off, the same uneven source
  // gives the source-only one.
  EXPECT_TRUE(fails_with(partition_boundary_plan_image(prefix, {}, s, 0, 512, true), ErrorKind::InvalidData,
                         "source and target sizes must be nonzero logical-sector multiples"));
  EXPECT_TRUE(fails_with(partition_boundary_plan_image(prefix, {}, s + 1, s, 512, true), ErrorKind::InvalidData,
                         "source and target sizes must be nonzero logical-sector multiples"));
  EXPECT_TRUE(fails_with(partition_boundary_plan_image(prefix, {}, s + 1, s, 512, false), ErrorKind::InvalidData,
                         "source size is not a nonzero logical-sector multiple"));
  // A zero size is reported here as too small, unlike in partition_boundary_plan, which reports it
  // as not a multiple. Callers that match on text must allow for both.
  EXPECT_TRUE(fails_with(partition_boundary_plan_image(prefix, {}, 0, s, 512, false), ErrorKind::InvalidData,
                         "source is too small to contain disk metadata"));
  // 100 bytes cannot contain a whole MBR sector, so the prefix is refused even though the stated
  // sizes are valid.
  EXPECT_TRUE(fails_with(partition_boundary_plan_image(Bytes(100), Bytes(4096), 4096, 4096, 512, false), ErrorKind::InvalidData,
                         "invalid captured MBR geometry or prefix"));
  auto blank = partition_boundary_plan_image(Bytes(4096), {}, 4096, 4096, 512, false);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->fallback, BoundaryFallback::NoRecognizedTable);
}

// The preview takes no target size. It plans for the smallest layout and also returns the metadata
// records, which the plans above leave unset.
TEST(PartitionBoundaryPlanPreview, GptMbrAndBlankDisks) {
  GptDisk disk({"-n", "1:2048:499999"});
  auto source = FilePartitionSource::open(disk.path);
  ASSERT_TRUE(source);
  auto plan = partition_boundary_plan_preview(*source, kSectors * 512, 512);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->kind, BoundaryKind::GptBoundary);
  EXPECT_EQ(plan->copy_bytes, 500000ull * 512);
  // Unlike in partition_boundary_plan, layout_bytes here includes the backup table: 33 sectors
  // more than copy_bytes.
  EXPECT_EQ(plan->layout_bytes, 500033ull * 512);
  ASSERT_TRUE(plan->records);
  ASSERT_EQ(plan->records->records.size(), 5u);
  // In disk order: MBR, primary header, primary array, backup array at the boundary, and backup
  // header 32 sectors later.
  const std::uint64_t offsets[] = {0, 512, 1024, 500000ull * 512, 500032ull * 512};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plan->records->records[i].offset, offsets[i]);

  Bytes dos(2048 * 512);
  test::put_signature(dos, 0);
  // The only entry is an extended container, and its first sector carries a signature but no
  // logical partitions. The boundary is still the container's end, 300 + 200 = 500.
  test::put_mbr_entry(dos, 0, 0, 0, 0x05, 300, 200);
  test::put_signature(dos, 300 * 512);
  MemorySource mbr_source(dos);
  auto mbr = partition_boundary_plan_preview(mbr_source, dos.size(), 512);
  ASSERT_TRUE(mbr) << mbr.error().message();
  EXPECT_EQ(mbr->kind, BoundaryKind::MbrBoundary);
  EXPECT_EQ(mbr->copy_bytes, 500u * 512);
  ASSERT_TRUE(mbr->records);
  // The image has two signed table sectors, 0 and 300, and two records are expected.
  EXPECT_EQ(mbr->records->records.size(), 2u);
  EXPECT_EQ(mbr->records->logical_sector_bytes, 512u);

  MemorySource blank{Bytes(2048 * 512)};
  auto full = partition_boundary_plan_preview(blank, 2048 * 512, 512);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, BoundaryKind::FullCapacity);
  EXPECT_EQ(full->fallback, BoundaryFallback::NoRecognizedTable);
  // Without a recognized table there is no metadata to list, so records stays unset and must be
  // tested before use.
  EXPECT_FALSE(full->records);
  EXPECT_TRUE(fails_with(partition_boundary_plan_preview(blank, 2048 * 512, 8), ErrorKind::InvalidData,
                         "logical sector size must be 512 or 4096 bytes"));
}

}  // namespace
}  // namespace morva::disk
