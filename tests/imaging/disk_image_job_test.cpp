// labels: root e2e
// The disk image job end to end: a loop device presented as a SATA disk is
// found in a fresh inventory, opened through the raw disk layer and imaged by
// the local job worker.
#include <gtest/gtest.h>

#include <filesystem>

#include "disk/windows_storage.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/local_job.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

// Holds nothing, so the job receives a valid inhibitor object without the test asking the system
// to stay awake.
class NoSleep final : public SleepInhibition {};

TEST(DiskImageJob, PresentedGptDiskIsImagedUpToItsLastPartition) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path backing = dir / "disk.raw";
  test::make_sparse_file(backing, 64ull << 20);
  // Partition 1 takes sectors 2048 to 18431 and partition 2 takes 18432 to 26623, so the first
  // sector after the last partition is 26624.
  ASSERT_TRUE(test::sgdisk_run(backing, {"-n", "1:2048:+8M", "-n", "2:0:+4M"}));
  {
    // Twelve MiB from sector 2048 fill both partitions exactly.
    const std::string bytes = test::random_bytes(12 << 20, 4);
    // Mode r+b keeps the table already in the file, where w would truncate it. Closing the file
    // flushes the data before the loop device is attached.
    FILE* f = std::fopen(backing.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, 2048 * 512, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto loop = test::LoopDevice::attach(backing);
  ASSERT_TRUE(loop);
  const std::string name = loop->name();
  const fs::path out = dir / "disk.img.zst";

  int status = test::run_in_private_mounts([&] {
    std::string why;
    ASSERT_TRUE(test::present_disks({{name, test::PresentedBus::Sata, "MORVA-JOB-1", "Fixture Source"}}, &why)) << why;
    auto disks = disk::windows_disk_inventory();
    ASSERT_TRUE(disks) << disks.error().message();
    // The drive number in the path is the kernel's sequence number for the disk, not its place in
    // the inventory list.
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(test::block_diskseq(name));
    // Points into the inventory, which must therefore outlive its use.
    const disk::LocalDisk* source = nullptr;
    for (const auto& d : *disks)
      if (d.path == path) source = &d;
    ASSERT_NE(source, nullptr);

    LocalJobHandles handles;
    handles.acquire_sleep_inhibitor = []() -> Result<std::unique_ptr<SleepInhibition>> {
      return std::unique_ptr<SleepInhibition>(std::make_unique<NoSleep>());
    };
    auto [tx, rx] = channel<JobOutcome>();
    auto worker = local_job_start(DiskImageRequest{*source, out, ImageFormat::Zstandard, 1 << 20,
                                                   UsbTransportPreference::Auto},
                                  handles, std::move(tx));
    ASSERT_TRUE(worker);
    auto outcome = rx.recv();
    ASSERT_TRUE(outcome);
    // The sender was moved into the job, so the second receive fails once the job has sent its
    // single outcome and let go of the channel.
    EXPECT_FALSE(rx.recv());
    (void)worker->join();
    auto* written = std::get_if<ImageWritten>(&*outcome);
    ASSERT_TRUE(written) << std::get<JobFailed>(*outcome).error.message();
    // The backup table moves to just after the last partition: 32 sectors of entries and one
    // header make 26657 sectors, or 13648384 bytes, instead of 64 MiB.
    const std::uint64_t compact = (26624 + 32 + 1) * 512ull;
    EXPECT_EQ(written->report.original_size, compact);
    ASSERT_TRUE(written->report.boundary_summary);
    EXPECT_EQ(written->report.boundary_summary->kind, disk::BoundaryKind::GptBoundary);
    EXPECT_EQ(written->report.sfdisk_reference, fs::path(out.string() + ".sfdisk"));
  });
  ASSERT_EQ(status, 0);

  const fs::path plain = dir / "decoded.raw";
  // The zstd program decodes the image, so the check does not rely on the project's own reader.
  auto decoded = test::run_child({"zstd", "-d", "-q", "-o", plain.string(), out.string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(fs::file_size(plain), (26624 + 32 + 1) * 512ull);
  auto verdict = test::run_child({"sgdisk", "-v", plain.string()});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
  // The skip applies to both files, so the comparison starts at sector 2048 and covers just the
  // two partitions. The headers before it differ, because they describe a shorter disk.
  auto cmp = test::run_child({"cmp", "-n", std::to_string(12 << 20), "-i", std::to_string(2048 * 512),
                              backing.string(), plain.string()});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
  auto meta = image_sidecars_load(out.string(), SidecarRequirement::required);
  ASSERT_TRUE(meta) << meta.error().message();
  // The partition table text is stored twice, in the metadata and in its own file, and the two
  // must agree.
  EXPECT_EQ(test::read_file(out.string() + ".sfdisk"), *std::get<ImageMetadata>(*meta).partition_table_text);
}

}  // namespace
}  // namespace morva::imaging
