// labels: unit root
// The one-sector disk reader of browsing on loop devices presented as disks
// (512-byte and 4 KiB sectors): unaligned reads match the backing file, a read
// over two sectors reads each once, a second read in a cached sector does not
// read the disk again, and seeks stay inside the disk.
#include "browse/disk_reader.hpp"

#include <gtest/gtest.h>

#include "browse/browse_streams.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/presented_disk.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

TEST(DiskReader, CachesOneSectorOnPresentedDisks) {
  MORVA_REQUIRE_ROOT();
  for (unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    morva::test::TempDir dir;
    const auto backing = dir / "disk.img";
    const std::string data = morva::test::random_bytes(4 << 20, sector);
    morva::test::write_file(backing, data);
    std::string why;
    auto loop = morva::test::LoopDevice::attach(backing, {.sector_size = sector}, &why);
    ASSERT_TRUE(loop) << why;
    const std::string serial = "DISKREADER-" + std::to_string(::getpid()) + "-" + std::to_string(sector);
    const int status = morva::test::run_in_private_mounts([&] {
      disk::LocalDisk disk;
      ASSERT_NO_FATAL_FAILURE(test::present_sata_disk(loop->name(), serial, "Reader", disk));
      auto raw = disk::raw_disk_open(disk, false, false);
      ASSERT_TRUE(raw) << raw.error().message();
      auto reader = DiskReader::make(std::move(*raw));
      ASSERT_TRUE(reader) << reader.error().message();
      // A read across a sector boundary reads both sectors, each once.
      const std::uint64_t at = sector - 10;
      ASSERT_EQ(reader->seek(SeekFrom::Start, static_cast<std::int64_t>(at)).value_or(0), at);
      std::vector<std::uint8_t> buf(20);
      ASSERT_EQ(reader->read(buf).value_or(0), 20u);
      EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(at, 20));
      EXPECT_EQ(reader->disk_reads(), 2u);
      // Another read inside the cached second sector does not touch the disk.
      ASSERT_EQ(reader->read(std::span<std::uint8_t>(buf.data(), 8)).value_or(0), 8u);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 8), data.substr(at + 20, 8));
      EXPECT_EQ(reader->disk_reads(), 2u);
      // Reads end at the disk's end; seeks beyond it are refused.
      ASSERT_TRUE(reader->seek(SeekFrom::End, -4));
      ASSERT_EQ(reader->read(buf).value_or(0), 4u);
      EXPECT_EQ(reader->read(buf).value_or(1), 0u);
      EXPECT_EQ(reader->seek(SeekFrom::End, 1).error().message(), "seek outside disk");
      EXPECT_EQ(reader->seek(SeekFrom::Current, -(4 << 20) - 1).error().kind(), ErrorKind::InvalidInput);
      // The browser opens the disk through it: no table here, no error.
      auto opened = image_browser_open(std::make_unique<DiskReader>(std::move(*reader)), 4 << 20, sector);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->table_kind, TableKind::None);
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(DiskReader, RefusesAnOddGeometry) {
  disk::RawDisk disk;
  disk.capacity_bytes = 1000;
  disk.logical_sector_bytes = 512;
  EXPECT_EQ(DiskReader::make(std::move(disk)).error().message(), "invalid disk geometry");
  disk::RawDisk none;
  none.logical_sector_bytes = 512;
  EXPECT_EQ(DiskReader::make(std::move(none)).error().message(), "invalid disk geometry");
}

}  // namespace
}  // namespace morva::browse
