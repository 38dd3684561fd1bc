// labels: unit root
#include "disk/partition_mbr.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "disk/table_test_support.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::fails_with;
using test::MemorySource;
using test::put_mbr_entry;

// Tests how an MBR and its chain of EBRs are read into a list of sector records plus a boundary,
// the byte offset where the partitioned area ends. Real tables come from sfdisk, on an image file
// and on a 4096-byte-sector loop device. Damaged ones are made by patching bytes in a memory
// source, and odd chains are written by hand. Results fall into three groups that callers must
// keep apart: a layout, success without a layout, and an error with a fixed kind and message. The
// last test derives the boundary from the first sector alone.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A DOS table with a bootable primary, an extended container and two logical
// partitions. In 512-byte sectors: EBRs at 22528 and 34816, container end 104448.
const char* kDosScript512 =
    "label: dos\nlabel-id: 0x12345678\nunit: sectors\n"
    "start=2048, size=20480, type=83, bootable\n"
    "start=22528, size=81920, type=5\n"
    "start=24576, size=10240, type=83\n"
    "start=36864, size=10240, type=82\n";
// The same shape in 4096-byte sectors.
const char* kDosScript4096 =
    "label: dos\nlabel-id: 0x0badcafe\nunit: sectors\n"
    "start=256, size=2560, type=83, bootable\n"
    "start=2816, size=10240, type=5\n"
    "start=3072, size=1280, type=83\n"
    "start=4608, size=1280, type=7\n";

// Returns the whole 64 MiB image. A function with a return value cannot use ASSERT, so a failing
// sfdisk is recorded by EXPECT and execution goes on to read the file.
Bytes dos_fixture_512() {
  test::TempDir dir;
  auto path = dir / "dos.img";
  test::make_sparse_file(path, 64 * kMiB);
  EXPECT_TRUE(test::sfdisk_apply(path, kDosScript512));
  auto text = test::read_file(path);
  return Bytes(text.begin(), text.end());
}

void expect_records_match(const MbrLayout& layout, const Bytes& disk, std::uint64_t sector,
                          const std::vector<std::uint64_t>& lbas) {
  // Both size checks must be fatal: this one keeps records[i] in range, and the one in the loop
  // ensures a record is a full sector before its bytes are compared with the disk.
  ASSERT_EQ(layout.records.size(), lbas.size());
  for (std::size_t i = 0; i < lbas.size(); ++i) {
    EXPECT_EQ(layout.records[i].offset, lbas[i] * sector);
    ASSERT_EQ(layout.records[i].data.size(), sector);
    EXPECT_TRUE(std::equal(layout.records[i].data.begin(), layout.records[i].data.end(),
                           disk.begin() + static_cast<std::ptrdiff_t>(lbas[i] * sector)));
  }
}

TEST(MbrLayoutRead, SfdiskDosTableOnImageFile) {
  test::TempDir dir;
  auto path = dir / "dos.img";
  test::make_sparse_file(path, 64 * kMiB);
  ASSERT_TRUE(test::sfdisk_apply(path, kDosScript512));
  auto source = FilePartitionSource::open(path);
  ASSERT_TRUE(source) << source.error().message();
  auto layout = mbr_layout_read(*source, 64 * kMiB, 512);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_TRUE(layout->has_value());
  auto text = test::read_file(path);
  // The first EBR sits at the container's start, 22528. The second lies 2048 sectors before its
  // logical partition: 36864 - 2048 = 34816.
  expect_records_match(**layout, Bytes(text.begin(), text.end()), 512, {0, 22528, 34816});
  // The boundary is the container's end, 22528 + 81920 = 104448, although the last logical
  // partition already ends at 47104.
  EXPECT_EQ((*layout)->boundary_bytes, 104448u * 512);
}

TEST(MbrLayoutRead, SfdiskDosTableOn4096ByteSectorLoopDevice) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto path = dir / "dos4k.img";
  test::make_sparse_file(path, 64 * kMiB);
  auto loop = test::LoopDevice::attach(path, {.sector_size = 4096});
  ASSERT_TRUE(loop);
  // Running sfdisk on the device rather than on the file makes it count in 4096-byte sectors. The
  // JSON check below confirms that before the layout is examined.
  ASSERT_TRUE(test::sfdisk_apply(loop->device(), kDosScript4096));
  auto json = test::run_ok({"sfdisk", "-J", loop->device()});
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"sectorsize\": 4096"), std::string::npos) << *json;

  auto source = FilePartitionSource::open(loop->device());
  ASSERT_TRUE(source);
  auto layout = mbr_layout_read(*source, 64 * kMiB, 4096);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_TRUE(layout->has_value());
  // The backing file holds the device's bytes at the same offsets, so LBA times 4096 indexes
  // straight into it.
  auto text = test::read_file(path);
  // sfdisk puts each EBR one grain (256 sectors of 4 KiB) before its logical partition.
  expect_records_match(**layout, Bytes(text.begin(), text.end()), 4096, {0, 2816, 4352});
  EXPECT_EQ((*layout)->boundary_bytes, (2816u + 10240u) * 4096);
}

// Corruptions patched into copies of the sfdisk fixture, each with its message.
TEST(MbrLayoutRead, CorruptionsOfARealTable) {
  const Bytes base = dos_fixture_512();
  ASSERT_EQ(base.size(), 64 * kMiB);
  // Logical starts count from their own EBR, while links count from the container's start at
  // 22528. The first link therefore stores 34816 - 22528 = 12288, and writing 12288 into the
  // second EBR's link makes it point to itself.
  const std::size_t ebr1 = 22528 * 512, ebr2 = 34816 * 512;
  const std::uint32_t total = 131072;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> patch;
    const char* message;
  };
  // Offsets follow the MBR format: entries of 16 bytes from 446, with the type at +4, the start at
  // +8 and the count at +12. The second logical starts at 36864. A count of 81920 ends it at
  // 118784, past the container's 104448 but inside the source's 131072. A count of 131072 breaks
  // both limits, and the source message is the one expected. A first logical of 20000 sectors
  // spans 24576 to 44576 and so covers the second EBR at 34816.
  const Case cases[] = {
      {"status 0x01", [](Bytes& b) { b[446] = 0x01; }, "malformed nonempty MBR entry"},
      {"used entry with first LBA 0", [](Bytes& b) { test::put_le(b, 446 + 8, 0, 4); },
       "malformed nonempty MBR entry"},
      {"used entry with count 0", [](Bytes& b) { test::put_le(b, 446 + 12, 0, 4); },
       "malformed nonempty MBR entry"},
      {"CHS byte in an empty entry", [](Bytes& b) { b[446 + 48 + 1] = 0x01; }, "malformed empty MBR entry"},
      {"two extended entries", [](Bytes& b) { put_mbr_entry(b, 0, 3, 0, 0x0F, 110000, 100); },
       "multiple extended MBR containers are unsupported"},
      {"primary one sector past the end",
       [&](Bytes& b) { put_mbr_entry(b, 0, 3, 0, 0x83, total - 100, 101); },
       "primary partition extends beyond source"},
      {"overlapping primaries", [](Bytes& b) { put_mbr_entry(b, 0, 3, 0, 0x83, 20000, 1000); },
       "primary partitions overlap"},
      {"primary inside the container", [](Bytes& b) { put_mbr_entry(b, 0, 3, 0, 0x83, 30000, 10); },
       "extended container overlaps a primary partition"},
      {"chain pointing back to its own EBR", [=](Bytes& b) { put_mbr_entry(b, ebr2, 1, 0, 0x05, 12288, 2); },
       "cyclic EBR chain"},
      {"EBR without signature", [=](Bytes& b) { b[ebr2 + 511] = 0; }, "invalid EBR signature"},
      {"third EBR entry used", [=](Bytes& b) { b[ebr1 + 446 + 32 + 4] = 0x83; },
       "unsupported nonzero EBR partition entry"},
      {"extended type as logical", [=](Bytes& b) { b[ebr1 + 446 + 4] = 0x05; },
       "unsupported partition type in EBR logical entry"},
      {"protective type as logical", [=](Bytes& b) { b[ebr1 + 446 + 4] = 0xEE; },
       "unsupported partition type in EBR logical entry"},
      {"logical past the container", [=](Bytes& b) { test::put_le(b, ebr2 + 446 + 12, 81920, 4); },
       "logical partition lies outside extended container"},
      {"logical past the source", [=](Bytes& b) { test::put_le(b, ebr2 + 446 + 12, total, 4); },
       "logical partition extends beyond source"},
      {"logical covering the next EBR", [=](Bytes& b) { test::put_le(b, ebr1 + 446 + 12, 20000, 4); },
       "EBR metadata overlaps a partition"},
      {"link of an ordinary type", [=](Bytes& b) { b[ebr1 + 446 + 16 + 4] = 0x83; },
       "unsupported EBR link type"},
      {"link past the container", [=](Bytes& b) { test::put_le(b, ebr1 + 446 + 16 + 8, 81920, 4); },
       "EBR link lies outside extended container"},
      {"link extent past the container", [=](Bytes& b) { test::put_le(b, ebr1 + 446 + 16 + 12, 81920, 4); },
       "EBR link lies outside extended container"},
      {"link extent past the source", [=](Bytes& b) { test::put_le(b, ebr1 + 446 + 16 + 12, total, 4); },
       "EBR link extends beyond source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base image is const and a new source is built for each case, so patches do not add up.
    MemorySource source(base);
    c.patch(source.bytes());
    EXPECT_TRUE(fails_with(mbr_layout_read(source, base.size(), 512), ErrorKind::InvalidData, c.message));
  }
}

// Hand-made chains that the sfdisk fixture cannot express.
struct ChainDisk {
  // The container spans sectors 100 to 20000. That leaves room for the longest chain below, whose
  // last EBR sits at 100 + 8192.
  static constexpr std::uint32_t kSectors = 20000;
  static constexpr std::uint32_t kContainer = 100;
  Bytes bytes = Bytes(std::size_t{kSectors} * 512);
  // Slot 0 of the MBR holds the container, and the other three slots stay zero. The EBR sectors
  // are blank until ebr() writes them, so a chain needs at least the call with rel 0.
  ChainDisk() {
    test::put_signature(bytes, 0);
    put_mbr_entry(bytes, 0, 0, 0, 0x05, kContainer, kSectors - kContainer);
  }
  // An EBR at container-relative LBA `rel` with an optional logical and link.
  void ebr(std::uint32_t rel, std::uint32_t logical_rel, std::uint32_t logical_count, std::uint32_t link_rel,
           std::uint32_t link_count) {
    // The logical start is relative to this EBR, the link to the container. A count of zero leaves
    // that entry empty, and a link count of zero ends the chain.
    std::size_t base = std::size_t{kContainer + rel} * 512;
    test::put_signature(bytes, base);
    if (logical_count) put_mbr_entry(bytes, base, 0, 0, 0x83, logical_rel, logical_count);
    if (link_count) put_mbr_entry(bytes, base, 1, 0, 0x05, link_rel, link_count);
  }
};

TEST(MbrLayoutRead, ContainerAloneWithEmptyFirstEbr) {
  ChainDisk d;
  // An EBR with a signature but no entries is valid and still yields a record beside the MBR's.
  // The boundary comes from the container entry, so it needs no logical partition.
  d.ebr(0, 0, 0, 0, 0);
  MemorySource source(d.bytes);
  auto layout = mbr_layout_read(source, d.bytes.size(), 512);
  ASSERT_TRUE(layout && layout->has_value());
  ASSERT_EQ((*layout)->records.size(), 2u);
  EXPECT_EQ((*layout)->records[1].offset, 100u * 512);
  EXPECT_EQ((*layout)->boundary_bytes, std::uint64_t{ChainDisk::kSectors} * 512);
}

TEST(MbrLayoutRead, LogicalCoveringAnEarlierEbrOfTheChain) {
  ChainDisk d;
  d.ebr(0, 0, 0, 100, 1);   // EBR at +0 links to +100
  d.ebr(100, 0, 0, 50, 1);  // EBR at +100 links back to +50
  // The chain is walked as +0, +100, +50, so the covered EBR has already been visited when this
  // logical turns up. New logicals must be checked against earlier metadata as well, not just
  // against the EBRs that follow.
  d.ebr(50, 10, 100, 0, 0); // logical +60..+160 covers the EBR at +100
  MemorySource source(d.bytes);
  EXPECT_TRUE(fails_with(mbr_layout_read(source, d.bytes.size(), 512), ErrorKind::InvalidData,
                         "logical partition overlaps another partition"));
}

TEST(MbrLayoutRead, ChainOf4096EbrsIsTheLimit) {
  for (bool last_link_used : {false, true}) {
    SCOPED_TRACE(last_link_used);
    ChainDisk d;
    // EBR i sits at +2i with a one-sector logical at +2i + 1, so nothing overlaps and chain length
    // is the one thing that varies. The two-sector link extent covers the next EBR and its
    // logical.
    for (std::uint32_t i = 0; i < 4096; ++i) {
      bool more = i + 1 < 4096 || last_link_used;
      d.ebr(2 * i, 1, 1, more ? 2 * (i + 1) : 0, more ? 2 : 0);
    }
    // The extra EBR is well formed, so the refusal comes from the traversal limit and not from a
    // missing signature.
    if (last_link_used) d.ebr(2 * 4096, 0, 0, 0, 0);
    MemorySource source(d.bytes);
    auto layout = mbr_layout_read(source, d.bytes.size(), 512);
    if (last_link_used) {
      EXPECT_TRUE(fails_with(layout, ErrorKind::InvalidData, "EBR chain exceeds traversal limit"));
    } else {
      ASSERT_TRUE(layout && layout->has_value()) << (layout ? "none" : layout.error().message());
      // 4097 records are the MBR plus 4096 EBRs. The last EBR lies at sector 100 + 2 * 4095 =
      // 8290.
      EXPECT_EQ((*layout)->records.size(), 4097u);
      EXPECT_EQ((*layout)->records.back().offset, (100u + 2 * 4095) * 512);
    }
  }
}

TEST(MbrLayoutRead, NoLayoutCases) {
  const std::size_t size = 2048 * 512;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> patch;
  };
  // These inputs are not treated as corrupt: the call succeeds with an empty optional. An ordinary
  // entry without the 0x55AA signature gives no layout, and neither does a table holding a
  // protective 0xEE entry, even beside a normal partition.
  const Case cases[] = {
      {"blank", [](Bytes&) {}},
      {"signature and four empty entries", [](Bytes& b) { test::put_signature(b, 0); }},
      {"entries without signature", [](Bytes& b) { put_mbr_entry(b, 0, 0, 0, 0x83, 2, 100); }},
      {"protective entry beside an ordinary one",
       [](Bytes& b) {
         test::put_signature(b, 0);
         put_mbr_entry(b, 0, 0, 0, 0x83, 2, 100);
         put_mbr_entry(b, 0, 1, 0, 0xEE, 200, 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces matter: with parentheses, source(Bytes(size)) would declare a function taking a
    // parameter named size.
    MemorySource source{Bytes(size)};
    c.patch(source.bytes());
    auto layout = mbr_layout_read(source, size, 512);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_FALSE(layout->has_value());
  }
}

TEST(MbrLayoutRead, AcceptedEdgesAndSourceErrors) {
  const std::size_t sectors = 2048, size = sectors * 512;
  Bytes b(size);
  test::put_signature(b, 0);
  // Slot 0 stays empty, which shows that a gap before a used slot is accepted. Sectors 1000 to
  // 2048 end exactly at the source's end, so without a container the boundary equals the full
  // size.
  put_mbr_entry(b, 0, 1, 0x80, 0x07, 1000, sectors - 1000);  // ends exactly at the end
  MemorySource source(b);
  source.interrupt_reads(true);  // interrupted reads are retried
  auto layout = mbr_layout_read(source, size, 512);
  ASSERT_TRUE(layout && layout->has_value());
  EXPECT_EQ((*layout)->boundary_bytes, size);

  // The source is shorter than the size planned with: its end-of-data passes through.
  MemorySource shorter(Bytes(100));
  // Sector 0 needs 512 bytes and the source has 100. The error keeps its UnexpectedEof kind
  // instead of becoming InvalidData.
  auto eof = mbr_layout_read(shorter, size, 512);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(MbrLayoutRead, GeometryAndLowLevelMessages) {
  MemorySource source(Bytes(4096));
  EXPECT_TRUE(fails_with(mbr_layout_read(source, 4096, 1024), ErrorKind::InvalidData, "invalid MBR source geometry"));
  EXPECT_TRUE(fails_with(mbr_layout_read(source, 0, 512), ErrorKind::InvalidData, "invalid MBR source geometry"));
  // 4000 is not a multiple of 512.
  EXPECT_TRUE(fails_with(mbr_layout_read(source, 4000, 512), ErrorKind::InvalidData, "invalid MBR source geometry"));

  // Sector 8 begins at byte 4096, exactly the source's size, so it is the first one out of range.
  EXPECT_TRUE(fails_with(mbr_sector_read(source, 8, 512, 4096), ErrorKind::InvalidData,
                         "partition metadata lies beyond source"));
  EXPECT_TRUE(fails_with(mbr_sector_read(source, ~0ull / 2, 512, 4096), ErrorKind::InvalidData, "sector offset overflow"));
  // This LBA is 2^55 - 1. Its offset, 2^64 - 512, still fits in 64 bits, but adding one sector
  // wraps to zero, so the end needs its own overflow check.
  EXPECT_TRUE(fails_with(mbr_sector_read(source, (~0ull - 511) / 512, 512, ~0ull), ErrorKind::InvalidData,
                         "sector end overflow"));
  EXPECT_TRUE(fails_with(partition_extent_end(~0ull, 1, ~0ull, "EBR link"), ErrorKind::InvalidData,
                         "EBR link extent overflow"));
  EXPECT_TRUE(fails_with(partition_extent_end(5, 6, 10, "logical partition"), ErrorKind::InvalidData,
                         "logical partition extends beyond source"));
  // The end is exclusive, so 4 + 6 = 10 may equal the limit, while 5 + 6 = 11 above is refused.
  // The label argument supplies the start of the error message.
  EXPECT_EQ(partition_extent_end(4, 6, 10, "primary partition").value(), 10u);

  Bytes entry(15);
  EXPECT_TRUE(fails_with(mbr_entry_parse(entry), ErrorKind::InvalidData, "truncated MBR entry"));
}

TEST(MbrBoundaryFromPrefix, ReadsNoEbrAndTakesTheContainerEnd) {
  // The container's EBR area is not part of the prefix at all.
  Bytes prefix(512);
  test::put_signature(prefix, 0);
  put_mbr_entry(prefix, 0, 0, 0x80, 0x83, 2048, 2048);
  put_mbr_entry(prefix, 0, 1, 0, 0x0F, 8192, 4096);
  auto boundary = mbr_boundary_from_prefix(prefix, 100000ull * 512, 512);
  ASSERT_TRUE(boundary && boundary->has_value());
  // The container ends at 8192 + 4096 = 12288, beyond the primary's end at 4096. The answer comes
  // from the container's entry in the prefix, without any look at its EBR.
  EXPECT_EQ(**boundary, 12288u * 512);

  // Sectors 9000 to 9010 fall inside the container at 8192 to 12288, so overlaps are still refused
  // when just the prefix is available.
  put_mbr_entry(prefix, 0, 2, 0, 0x83, 9000, 10);
  EXPECT_TRUE(fails_with(mbr_boundary_from_prefix(prefix, 100000ull * 512, 512), ErrorKind::InvalidData,
                         "extended container overlaps a primary partition"));
  // Slot 2 is overwritten in place. A protective entry turns the same table into a success without
  // a boundary, not an error.
  put_mbr_entry(prefix, 0, 2, 0, 0xEE, 1, 10);
  EXPECT_FALSE(mbr_boundary_from_prefix(prefix, 100000ull * 512, 512)->has_value());

  EXPECT_TRUE(fails_with(mbr_boundary_from_prefix(Bytes(511), 4096, 512), ErrorKind::InvalidData,
                         "invalid captured MBR geometry or prefix"));
  EXPECT_TRUE(fails_with(mbr_boundary_from_prefix(prefix, 4000, 512), ErrorKind::InvalidData,
                         "invalid captured MBR geometry or prefix"));
  EXPECT_TRUE(fails_with(mbr_boundary_from_prefix(prefix, 4096, 2048), ErrorKind::InvalidData,
                         "invalid captured MBR geometry or prefix"));
  // A blank sector with valid geometry is also a success without a value, unlike the three
  // geometry and prefix errors above.
  EXPECT_FALSE(mbr_boundary_from_prefix(Bytes(512), 4096, 512)->has_value());
}

}  // namespace
}  // namespace morva::disk
