// labels: unit root
#include "disk/partition_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

// Checks byte I/O addressed relative to a partition, first as pure range arithmetic and then
// against a real loop device. The second test keeps an in-memory copy of the whole disk, applies
// each write to both sides, and compares that copy with the backing file. It flushes the raw disk
// before reading the file, because the file is read through a separate descriptor. Attaching a
// loop device needs root.
TEST(PartitionRangeCheck, Rules) {
  const uint64_t cap = 1 << 20;
  struct Case {
    uint64_t capacity;
    uint32_t sector;
    uint64_t start, length, offset, count;
    const char* error;
  };
  // The extent in the first rows is bytes 4096 to 12288 of the disk. One byte at offset 8191 ends
  // exactly at the 8192-byte length and passes, while two bytes end at 8193 and fail. A capacity
  // of cap + 1 is refused because it is not a whole number of 512-byte sectors.
  std::vector<Case> cases = {
      {cap, 512, 4096, 8192, 0, 8192, nullptr},
      {cap, 512, 4096, 8192, 8191, 1, nullptr},
      {cap, 512, 4096, 8192, 8191, 2, "partition byte range exceeds its extent"},
      {cap, 256, 4096, 8192, 0, 1, "native device geometry is invalid"},
      {cap * 2, 131072, 0, 131072, 0, 1, "native device geometry is invalid"},
      {0, 512, 0, 512, 0, 1, "native device geometry is invalid"},
      {cap + 1, 512, 0, 512, 0, 1, "native device geometry is invalid"},
      {cap, 512, UINT64_MAX - 511, 1024, 0, 1, "partition extent overflow"},
      {cap, 512, 100, 512, 0, 1, "partition extent is not sector-aligned or exceeds the native device"},
      {cap, 512, cap - 512, 1024, 0, 1, "partition extent is not sector-aligned or exceeds the native device"},
      {cap, 512, 0, 0, 0, 0, "partition extent is not sector-aligned or exceeds the native device"},
      {cap, 512, 0, 512, UINT64_MAX, 2, "partition byte range overflow"},
  };
  for (const auto& c : cases) {
    auto r = partition_range_check(c.capacity, c.sector, c.start, c.length, c.offset, c.count);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
  // An empty transfer touches nothing, even on a disk without identity.
  RawDisk blank;
  blank.capacity_bytes = cap;
  blank.logical_sector_bytes = 512;
  // Offset 100 is unaligned and the disk has no identity, yet an empty span succeeds. The same
  // call with one byte gets as far as the identity check.
  EXPECT_TRUE(partition_write_at(blank, 4096, 8192, 100, {}));
  uint8_t one = 1;
  EXPECT_EQ(partition_write_at(blank, 4096, 8192, 100, std::span<const uint8_t>(&one, 1)).error().message(),
            "native destination identity is unavailable");
}

TEST(PartitionIo, UnalignedWritesLandAtThePartitionOffset) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  std::string backing = (dir / "disk.img").string();
  test::make_sparse_file(backing, 32ull << 20);
  // Random content fills the disk so that a stray write outside the target range shows up in the
  // full comparison.
  std::string original = test::random_bytes(32 << 20, 3);
  {
    int fd = ::open(backing.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, original.data(), original.size(), 0), ssize_t(original.size()));
    ::close(fd);
  }
  std::optional<test::LoopDevice> loop;
  if (auto l = test::LoopDevice::attach(backing)) loop.emplace(std::move(*l));
  ASSERT_TRUE(loop);
  std::string serial = "PART-IO-" + std::to_string(::getpid());
  int status = test::run_in_private_mounts([&] {
    std::string why;
    ASSERT_TRUE(test::present_disks({{loop->name(), test::PresentedBus::Sata, serial, "Part IO"}}, &why)) << why;
    auto roots = platform::platform_roots();
    roots.state = (dir / "state").string();
    platform::set_platform_roots(roots);
    ASSERT_TRUE(platform::offline_store_set(serial, true));
    auto disks = windows_disk_inventory();
    ASSERT_TRUE(disks);
    std::optional<LocalDisk> local;
    for (auto& d : *disks)
      if (d.serial == serial) local = d;
    ASSERT_TRUE(local);
    auto raw = raw_disk_open(*local, true, true);
    ASSERT_TRUE(raw) << raw.error().message();

    const uint64_t start = 1 << 20, length = 8 << 20;
    std::string expected = original;
    // ASSERT_TRUE leaves just this lambda, so a failed write skips the update of expected.
    // Overlapping writes must be mirrored in the order they are issued.
    auto write = [&](uint64_t offset, const std::string& bytes) {
      ASSERT_TRUE(partition_write_at(*raw, start, length, offset,
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
      expected.replace(start + offset, bytes.size(), bytes);
    };
    // Bytes 1000 to 71000 start 488 bytes into sector 1 and end 344 bytes into sector 138, so both
    // edge sectors must keep their other bytes.
    write(1000, test::random_bytes(70000, 9));      // head, middle, tail
    write(300, test::random_bytes(10, 10));         // inside one sector
    write(length - 700, test::random_bytes(700, 11));  // ends at the partition's end
    write(4096, test::random_bytes(8192, 12));      // aligned
    std::string one = "\x5a";
    write(12345, one);
    ASSERT_TRUE(raw_disk_flush(*raw));

    std::string now(original.size(), '\0');
    int fd = ::open(backing.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, now.data(), now.size(), 0), ssize_t(now.size()));
    ::close(fd);
    // EXPECT_TRUE on the comparison avoids printing two 32 MiB strings on failure.
    EXPECT_TRUE(now == expected);

    // A one-byte write changes exactly one byte.
    std::string before = now;
    // Flipping all bits guarantees a value different from the old one, so the count of changed
    // bytes must be 1, not 0.
    std::string other(1, static_cast<char>(before[start + 20000] ^ 0xff));
    write(20000, other);
    ASSERT_TRUE(raw_disk_flush(*raw));
    fd = ::open(backing.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, now.data(), now.size(), 0), ssize_t(now.size()));
    ::close(fd);
    size_t differing = 0;
    for (size_t i = 0; i < now.size(); ++i) differing += now[i] != before[i];
    EXPECT_EQ(differing, 1u);
    EXPECT_EQ(now[start + 20000], other[0]);

    // Reads relative to the partition see the same bytes.
    std::vector<uint8_t> got(70001);
    ASSERT_TRUE(partition_read_at(*raw, start, length, 999, got));
    // The one-byte write at 20000 was not mirrored in expected, so it is patched in here. The read
    // starts at 999, which puts that byte at index 19001.
    EXPECT_EQ(std::string(got.begin(), got.end()), expected.substr(start + 999, got.size()).replace(20000 - 999, 1, other));
    // 701 bytes from length - 700 reach one byte past the extent.
    std::vector<uint8_t> past(701);
    EXPECT_EQ(partition_read_at(*raw, start, length, length - 700, past).error().message(),
              "partition byte range exceeds its extent");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::disk
