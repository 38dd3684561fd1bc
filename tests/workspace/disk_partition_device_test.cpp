// labels: unit root
// The ext4 device over a partition of a held disk (a loop device presented as
// an offline SATA disk): reads and writes of every size, through its metadata
// cache, against a model of the partition and against the backing file; and
// once the disk is brought online behind the program's back, every call that
// reaches the disk is refused by the identity proof.
#include "workspace/disk_partition_device.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/offline_store.hpp"
#include "workspace/disk_edit_fixture.hpp"

namespace morva::workspace {
namespace {

using test::DiskSet;

constexpr unsigned long long kMiB = 1ull << 20;

std::span<std::uint8_t> bytes_of(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

TEST(DiskPartitionDevice, ReadsAndWritesAsTheBackingFileAndProvesTheDiskOnEveryDiskCall) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const unsigned long long capacity = 16 * kMiB, start = kMiB, length = 8 * kMiB + 3 * 512;
  const std::string file = set.add("device", capacity, true, 512);
  test::pwrite_file(file, 0, test::random_bytes(capacity, 9));
  const std::string outside_before = test::pread_file(file, 0, start) + test::pread_file(file, start + length,
                                                                                         capacity - start - length);
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    auto raw = disk::raw_disk_open(*disk, true, true);
    ASSERT_TRUE(raw) << raw.error().message();
    DiskPartitionDevice device(shared_raw_disk(std::move(*raw)), start, length);
    std::string model = test::pread_file(file, start, length);
    std::mt19937_64 random(7);
    const std::size_t sizes[] = {1, 100, 1024, 4096, 5000, 65536, 65537, 200000, 1 << 20};
    for (int i = 0; i < 600; ++i) {
      const std::size_t size = sizes[random() % std::size(sizes)];
      // Mostly small reads and writes near each other, as metadata is.
      const std::uint64_t span = (i % 3 == 0) ? length - size : 256 * 1024;
      const std::uint64_t at = random() % (span + 1);
      if (random() % 2) {
        std::string got(size, '\0');
        auto read = device.read_at(at, bytes_of(got));
        ASSERT_TRUE(read) << read.error().text;
        ASSERT_TRUE(got == model.substr(at, size)) << "read " << size << " at " << at;
      } else {
        std::string put = test::random_bytes(size, static_cast<unsigned>(i));
        auto written = device.write_at(at, bytes_of(put));
        ASSERT_TRUE(written) << written.error().text;
        model.replace(at, size, put);
      }
    }
    // The tail of the partition, which ends off a 4 KiB boundary.
    std::string tail(700, '\0');
    ASSERT_TRUE(device.read_at(length - tail.size(), bytes_of(tail)));
    EXPECT_TRUE(tail == model.substr(length - tail.size()));
    std::string beyond(1, '\0');
    EXPECT_FALSE(device.read_at(length, bytes_of(beyond)));
    ASSERT_TRUE(device.flush());
    EXPECT_TRUE(test::pread_file(file, start, length) == model);

    // Brought online: the disk is no longer held as it was proved.
    ASSERT_TRUE(platform::offline_store_set(*disk->serial, false));
    std::string one(4096, 'w');
    auto written = device.write_at(0, bytes_of(one));
    ASSERT_FALSE(written);
    ASSERT_TRUE(written.error().io);
    EXPECT_TRUE(written.error().io->message().starts_with("raw disk identity/state revalidation failed for "))
        << written.error().io->message();
    std::string large(1 << 20, '\0');
    auto read = device.read_at(2 * kMiB, bytes_of(large));
    ASSERT_FALSE(read);
    ASSERT_TRUE(read.error().io);
    EXPECT_TRUE(read.error().io->message().starts_with("raw disk identity/state revalidation failed for "));
    std::string uncached(512, '\0');
    EXPECT_FALSE(device.read_at(length - 4096 - 512, bytes_of(uncached)));
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(test::pread_file(file, 0, start) + test::pread_file(file, start + length, capacity - start - length) ==
              outside_before);
}

}  // namespace
}  // namespace morva::workspace
