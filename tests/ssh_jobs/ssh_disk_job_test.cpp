// labels: root
// resource_lock: loop_devices
#include <gtest/gtest.h>

#include <cstdio>

#include "ssh_jobs/job_harness.hpp"
#include "ssh_jobs/ssh_disk_job.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/fixtures.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using disk::LocalDisk;
using disk::windows_disk_inventory;
using morva::test::DiskSet;
using morva::test::present_disks;
using morva::test::PresentedBus;
using morva::test::PresentedUsb;
using morva::test::run_in_private_mounts;

// Runs whole disk jobs from a fake remote disk onto loop devices presented as local disks. Each
// test attaches its devices first, then presents them and runs the job inside private mounts, and
// checks the returned status outside. The copies are judged by the bytes read back from the
// device, with sgdisk and the filesystem checkers for the GPT case; the refusals are judged by
// their exact error message. An inventory row becomes a job configuration through one shared
// helper, and most refusal cases then change a single aspect of it.
constexpr std::uint64_t kMiB = 1u << 20;

// Overwrites bytes in place: "r+b" needs an existing file and does not truncate it, so the
// partition table and the other partitions around the range survive. A failed open ends this
// helper but not the calling function, because ASSERT_TRUE just returns from the function it
// stands in.
void write_at(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_TRUE(f);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Loads the whole file to cut out one range. A range running past the end comes back shorter, and
// an offset beyond the end throws std::out_of_range.
std::string file_slice(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  const std::string all = morva::test::read_file(file);
  return all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// A 24 MiB remote disk with a GPT and three filesystems: ext4 (1-7 MiB),
// FAT (7-13 MiB) and ext4 again (13-19 MiB), filled with files.
std::vector<std::uint8_t> three_filesystem_disk(const fs::path& dir) {
  const fs::path disk = dir / "remote.raw";
  // Sector 2048 of 512 bytes is 1 MiB, and a start of 0 lets sgdisk pick the first aligned sector
  // of the largest free area, so the 6 MiB partitions begin at 1, 7 and 13 MiB.
  morva::test::make_sparse_file(disk, 24 * kMiB);
  (void)morva::test::run_ok(
      {"sgdisk", "-n", "1:2048:+6M", "-n", "2:0:+6M", "-n", "3:0:+6M", "-t", "2:0700", disk.string()});
  const fs::path files = dir / "files";
  fs::create_directories(files);
  for (int i = 0; i < 8; ++i)
    morva::test::write_file(files / ("f" + std::to_string(i)), morva::test::random_bytes(200000, i));
  // Each filesystem is built in a file of exactly the partition's size and then copied in, so
  // nothing has to be mounted; mkfs.ext4 fills its filesystem from the directory given with -d.
  for (int p : {1, 2, 3}) {
    const fs::path part = dir / ("p" + std::to_string(p));
    morva::test::make_sparse_file(part, 6 * kMiB);
    if (p == 2)
      (void)morva::test::run_ok({"mkfs.vfat", part.string()});
    else
      (void)morva::test::run_ok({"mkfs.ext4", "-q", "-F", "-d", files.string(), part.string()});
    // For p = 3 the offset is (1 + 6 * 2) MiB = 13 MiB, the start sgdisk chose. The GPT test uses
    // the same formula to find the partitions on the copied disk.
    write_at(disk, (1 + 6 * (p - 1)) * kMiB, morva::test::read_file(part));
  }
  const std::string bytes = morva::test::read_file(disk);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Takes the harness's image configuration for the common settings and replaces its destination.
// The selection repeats the inventory row's identity, which the job has to find again. Absent
// optional values are flattened, a missing sector size to 0 and a missing serial to an empty
// string, while a missing bus stays empty.
transfer::SshJobConfig disk_config(const JobHarness& h, const LocalDisk& destination) {
  auto c = h.image_config(imaging::ImageFormat::Zstandard, "unused.img.zst");
  transfer::LocalDiskSelection s;
  s.path = destination.path;
  s.size_bytes = destination.size_bytes;
  s.logical_sector_bytes = destination.logical_sector_bytes.value_or(0);
  s.model = destination.model;
  s.serial = destination.serial.value_or("");
  s.connection_bus = destination.connection ? destination.connection->bus : std::nullopt;
  c.destination = transfer::DiskDestination{s};
  c.repair_gpt = true;
  return c;
}

// The GPT disk goes to a smaller destination with its GPT repaired: the
// partitions arrive byte for byte, sgdisk finds no problem and the
// filesystems check clean; the saved state is gone.
TEST(SshDiskJob, GptSourceIsCopiedToASmallerDestinationWithItsGptRepaired) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  // 22 MiB holds the 19 MiB up to the end of partition 3 but not the 24 MiB source, so the backup
  // GPT at the source's end cannot simply be carried over.
  const std::string dest_file = set.add("dst", 22 * kMiB, true);
  ASSERT_TRUE(set.attach());
  const int status = run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto destination = set.local(0);
    ASSERT_TRUE(destination);
    JobHarness h;
    h.disk_->bytes = three_filesystem_disk(h.dir_.path());
    h.disk_->chunk = 1 * kMiB;
    const JobRun run = h.run(disk_config(h, *destination));
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().message();
    EXPECT_EQ((*outcome)->kind, SshDestinationKind::disk);
    const std::uint64_t boundary = (*outcome)->copied_bytes;
    EXPECT_EQ(boundary, 19 * kMiB);
    EXPECT_TRUE(h.saved_ids().empty());

    const fs::path copy = h.dir_ / "dest.raw";
    {
      // The whole device is read, not just the copied part, because the backup GPT that sgdisk
      // verifies lies in the last sectors.
      const std::string device = morva::test::read_file(set.device(0));
      morva::test::write_file(copy, device);
    }
    // Past the primary GPT the bytes are the source's up to the boundary.
    const std::string copied = file_slice(copy, 34 * 512, boundary - 34 * 512);
    // The protective MBR, the GPT header and 32 sectors of entries, 34 * 512 = 17408 bytes, are
    // left out because the repair rewrites them for the smaller disk. Comparing inside EXPECT_TRUE
    // keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(copied == std::string(h.disk_->bytes.begin() + 34 * 512, h.disk_->bytes.begin() + boundary));
    auto verdict = morva::test::run_child({"sgdisk", "-v", copy.string()});
    EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
    for (int p : {1, 3}) {
      const fs::path part = h.dir_ / ("check" + std::to_string(p));
      morva::test::write_file(part, file_slice(copy, (1 + 6 * (p - 1)) * kMiB, 6 * kMiB));
      // With -f even a filesystem marked clean is checked, and -n opens it read-only, so exit code
      // 0 means nothing needed fixing.
      auto fsck = morva::test::run_child({"e2fsck", "-fn", part.string()});
      EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    }
    const fs::path fat = h.dir_ / "check2";
    morva::test::write_file(fat, file_slice(copy, 7 * kMiB, 6 * kMiB));
    auto fsck = morva::test::run_child({"fsck.vfat", "-n", fat.string()});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  });
  EXPECT_EQ(status, 0);
  (void)dest_file;
}

// An MBR source is copied up to its last partition.
TEST(SshDiskJob, MbrSourceIsCopiedUpToItsLastPartition) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  set.add("dst", 16 * kMiB, true);
  ASSERT_TRUE(set.attach());
  const int status = run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto destination = set.local(0);
    ASSERT_TRUE(destination);
    JobHarness h;
    const fs::path disk = h.dir_ / "mbr.raw";
    // The random fill comes first and sfdisk then writes its table over it. The partition ends at
    // sector 2048 + 8192 = 10240, which is 5 MiB, so the copy is expected to leave out the last 7
    // MiB.
    morva::test::write_file(disk, morva::test::random_bytes(12 * kMiB, 11));
    (void)morva::test::run_ok({"sfdisk", "-q", disk.string()}, "label: dos\nstart=2048, size=8192, type=83\n");
    const std::string bytes = morva::test::read_file(disk);
    h.disk_->bytes.assign(bytes.begin(), bytes.end());
    const JobRun run = h.run(disk_config(h, *destination));
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "no result");
    EXPECT_EQ((*outcome)->copied_bytes, (2048 + 8192) * 512u);
    // The comparison starts at byte 0: an MBR has no backup at the disk's end to move, so its
    // sector must arrive unchanged even with repair_gpt set.
    const std::string copied = morva::test::read_file(set.device(0)).substr(0, (2048 + 8192) * 512);
    EXPECT_TRUE(copied == bytes.substr(0, copied.size()));
  });
  EXPECT_EQ(status, 0);
}

struct RefusalCase {
  const char* name;
  const char* message;
  ErrorKind kind;
};

// The destination refusals, each before any byte reaches the disk.
TEST(SshDiskJob, DestinationRefusals) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  set.add("dst", 16 * kMiB, true);
  set.add("k4", 16 * kMiB, true, 4096);
  ASSERT_TRUE(set.attach());
  const int status = run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto destination = set.local(0);
    auto four_k = set.local(1);
    ASSERT_TRUE(destination && four_k);
    const std::string untouched = morva::test::read_file(set.device(0));
    JobHarness h;
    const std::string content = morva::test::random_bytes(12 * kMiB, 12);
    h.disk_->bytes.assign(content.begin(), content.end());
    // Runs a complete job and requires an error that leaves no saved state. Its ASSERTs return
    // from the lambda alone, so one failed case does not keep the next from running.
    auto expect = [&](const transfer::SshJobConfig& c, const std::string& message, ErrorKind kind) {
      const JobRun run = h.run(c);
      const auto* outcome = transfer_outcome(run);
      ASSERT_TRUE(outcome);
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().message(), message);
      EXPECT_EQ(outcome->error().kind(), kind);
      EXPECT_TRUE(h.saved_ids().empty());
    };
    auto base = disk_config(h, *destination);

    auto same_serial = base;
    // The added spaces make sure the two serials are compared without their surrounding blanks.
    same_serial.source.serial = " " + destination->serial.value_or("") + " ";
    expect(same_serial, "remote source and local destination have the same hardware serial", ErrorKind::InvalidInput);

    auto sectors = disk_config(h, *four_k);
    expect(sectors, "source and destination logical sector sizes differ", ErrorKind::InvalidInput);

    auto too_big = base;  // a blank source of more than the destination is copied whole
    // Zeros hold no partition table, so the boundary is the full 20 MiB against a 16 MiB
    // destination. The configured source size is changed along with the bytes so that both agree.
    h.disk_->bytes.assign(20 * kMiB, 0);
    too_big.source.size_bytes = h.disk_->bytes.size();
    expect(too_big, "destination cannot fit the aligned remote partition boundary", ErrorKind::InvalidInput);
    // Restores a source that fits, so the next case differs from base in the serial alone.
    h.disk_->bytes.assign(content.begin(), content.end());

    auto missing = base;
    // Path, size and model still match a listed disk; the changed serial alone must make the
    // selection stale.
    missing.destination = transfer::DiskDestination{[&] {
      auto s = std::get<transfer::DiskDestination>(base.destination).selection;
      s.serial = "NOT-THERE";
      return s;
    }()};
    expect(missing, "local destination is no longer eligible; refresh inventory", ErrorKind::InvalidData);

    EXPECT_TRUE(morva::test::read_file(set.device(0)) == untouched);
  });
  EXPECT_EQ(status, 0);
}

// Two inventory rows naming the same hardware are refused as ambiguous, and
// a USB 2.0 destination needs a confirmation the job cannot get.
TEST(SshDiskJob, AmbiguousAndUsb2Destinations) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  set.add("a", 16 * kMiB, true);
  set.add("b", 16 * kMiB, true);
  ASSERT_TRUE(set.attach());
  const int status = run_in_private_mounts([&] {
    std::string why;
    PresentedUsb usb2;
    usb2.speed_mbps = "480";
    // The disks are presented directly rather than through the set, to choose their serials, buses
    // and link speed.
    ASSERT_TRUE(present_disks({{set.disks[0].loop->name(), PresentedBus::Sata, "TWIN-1", "Twin Disk"},
                               {set.disks[1].loop->name(), PresentedBus::Usb, "SLOW-1", "Slow Disk", usb2}},
                              &why))
        << why;
    auto all = windows_disk_inventory();
    ASSERT_TRUE(all) << all.error().message();
    std::optional<LocalDisk> twin, slow;
    for (const auto& d : *all) {
      if (d.serial == "TWIN-1") twin = d;
      if (d.serial == "SLOW-1") slow = d;
    }
    ASSERT_TRUE(twin && slow);
    JobHarness h;
    h.disk_->bytes.assign(8 * kMiB, 0);

    auto ambiguous = disk_config(h, *twin);
    auto services = h.services();
    // Returns the same row twice, so the selection matches two disks. The job is then started
    // below the harness's run, with its inputs built by hand, to pass in these altered services.
    services.disk_inventory = [twin]() -> Result<std::vector<LocalDisk>> {
      return std::vector<LocalDisk>{*twin, *twin};
    };
    transfer::TransferStateLocation state{h.exe_, *transfer::transfer_state_root_resolve(h.exe_)};
    ambiguous.id = *transfer::transfer_id_generate();
    DestinationStepInputs inputs;
    inputs.state = state;
    inputs.config = ambiguous;
    inputs.source.source = std::make_unique<FakeJobSource>(h.disk_);
    inputs.block_bytes = kMiB;
    auto refused = ssh_disk_job_execute(std::move(inputs),
                                        std::get<transfer::DiskDestination>(ambiguous.destination).selection, services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "local destination hardware identity is ambiguous");

    const JobRun run = h.run(disk_config(h, *slow));
    // The first check is for a result at all, the second for that result being an error; reading
    // the error needs both.
    ASSERT_TRUE(transfer_outcome(run));
    ASSERT_FALSE(*transfer_outcome(run));
    EXPECT_EQ(transfer_outcome(run)->error().message(), "USB 2.0-or-slower destination requires explicit confirmation");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::ssh_jobs
