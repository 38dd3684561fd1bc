// An ext4 change on a 1 GiB ext4 partition of a loop device presented as an
// offline SATA disk (the tests' presented-disk fixture, in a private mount
// namespace; needs root), side by side with what a user would run:
//   the partition backup (LZ4, stored-verified)  against  dd if=/dev/loopN bs=4M | lz4 -1
//   its read-back against the recorded digest      against  lz4 -dc backup | sha256sum
//   a 256 MiB import on the disk                   against  the same import on a working copy
//   the import on a working copy                   against  loop mount + cp + sync (same partition)
//                                                           and debugfs -w "write" (same partition)
// The backup figures come from the product's whole disk_ext4_edit_run (a new
// folder as the change), told apart by the published backup. The imports are
// ext4_edit_apply, the change step of that run, on the held disk's partition
// device and on the same partition in a regular file; the difference is the
// disk layer (the identity proof before every disk call, the loop device's
// flush). Our imports and the mount run three times each and the best time
// counts. The targets are a ratio of at least 0.5 for both imports.
//
//   disk_edit_bench [folder]
//
// Everything is made in a temporary folder (default: $TMPDIR or /tmp) and
// removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/windows_storage.hpp"
#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "support/ext4_partition_disk.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "workspace/disk_ext4_edit.hpp"
#include "workspace/ext4_edit.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kOffset = 1ull << 20;
constexpr std::uint64_t kPartition = 1024ull << 20;
constexpr std::uint64_t kImport = 256ull << 20;
// Each import runs this many times (the file removed in between); the best
// time is reported, the machine being shared.
constexpr int kRounds = 3;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Timed whole-process run of a command (a pipeline of two).
double timed(const std::vector<std::string>& first, const std::vector<std::string>& second = {},
             const std::string& out = "/dev/null") {
  const auto start = Clock::now();
  if (!morva::bench::pipeline_run(first, second, out)) {
    std::fprintf(stderr, "command failed: %s\n", first[0].c_str());
    std::exit(1);
  }
  return seconds(start, Clock::now());
}

void report(const char* what, std::uint64_t bytes, double ours, const char* against, double theirs) {
  const double mib = static_cast<double>(bytes >> 20);
  std::printf("%-34s %8.1f MiB/s (%6.2f s)   %-38s %8.1f MiB/s (%6.2f s)   ratio %.2f\n", what, mib / ours, ours,
              against, mib / theirs, theirs, theirs / ours);
}

morva::workspace::Ext4EditOperation import_of(const fs::path& source) {
  return morva::workspace::Import{source, "/imported.bin", false};
}

// The best time of kRounds imports by ext4_edit_apply on `device`, each
// removed by a Delete afterwards; exits on failure.
double timed_import(const std::shared_ptr<morva::workspace::Ext4BlockDevice>& device, const fs::path& source,
                    const char* where) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto applied =
        morva::workspace::ext4_edit_apply(device, import_of(source), cancel, [](std::uint64_t, std::uint64_t) {});
    best = std::min(best, seconds(start, Clock::now()));
    if (!applied) {
      std::fprintf(stderr, "%s import failed: %s\n", where, applied.error().message().c_str());
      std::exit(1);
    }
    if (round + 1 == kRounds) break;
    auto removed = morva::workspace::ext4_edit_apply(device, morva::workspace::Delete{"/imported.bin"}, cancel, {});
    if (!removed) {
      std::fprintf(stderr, "%s delete failed: %s\n", where, removed.error().message().c_str());
      std::exit(1);
    }
  }
  return best;
}

bool fsck_clean(const fs::path& raw) {
  return morva::bench::pipeline_run({"e2fsck", "-fn", raw.string() + "?offset=" + std::to_string(kOffset)});
}

// The disk runs in the private namespace; prints the backup figures and
// leaves the disk import's time in `import_seconds`.
int disk_run(const fs::path& dir, const morva::test::LoopDevice& loop, const std::string& serial,
             const fs::path& source, double& import_seconds) {
  std::string why;
  if (!morva::test::present_disks({{loop.name(), morva::test::PresentedBus::Sata, serial, "Bench Disk"}}, &why)) {
    std::fprintf(stderr, "presenting the disk failed: %s\n", why.c_str());
    return 1;
  }
  auto roots = morva::platform::platform_roots();
  roots.state = (dir / "state").string();
  morva::platform::set_platform_roots(roots);
  if (!morva::platform::offline_store_set(serial, true)) return 1;
  auto disks = morva::disk::windows_disk_inventory();
  if (!disks) return 1;
  std::optional<morva::disk::LocalDisk> disk;
  for (const auto& d : *disks)
    if (d.serial == serial) disk = d;
  if (!disk) {
    std::fprintf(stderr, "the presented disk is not in the inventory\n");
    return 1;
  }
  const fs::path backups = dir / "backups";
  fs::create_directories(backups);
  const morva::workspace::Ext4EditOperation op = morva::workspace::CreateDirectory{"/bench-folder"};
  morva::workspace::DiskExt4EditRequest request{*disk, 1, op, backups, {*disk, 1, op}};
  std::atomic<bool> cancel{false};
  morva::SharedProgress progress;
  Clock::time_point published{};
  morva::workspace::DiskEditServices services;
  services.backup_published = [&](const fs::path&) { published = Clock::now(); };
  const auto start = Clock::now();
  auto edited = morva::workspace::disk_ext4_edit_run(request, cancel, progress, services);
  const auto end = Clock::now();
  if (!edited) {
    std::fprintf(stderr, "disk change failed: %s\n", edited.error().message().c_str());
    return 1;
  }
  const double theirs_backup = timed({"dd", "if=" + loop.device(), "bs=4M", "skip=" + std::to_string(kOffset),
                                      "count=" + std::to_string(kPartition), "iflag=skip_bytes,count_bytes"},
                                     {"lz4", "-1"}, (dir / "plain.lz4").string());
  const double theirs_read = timed({"lz4", "-dc", edited->backup_path.string()}, {"sha256sum"});
  report("partition backup (LZ4, verified)", kPartition, seconds(start, published), "dd if=/dev/loopN bs=4M | lz4 -1",
         theirs_backup);
  report("backup read-back and a new folder", kPartition, seconds(published, end), "lz4 -dc backup | sha256sum",
         theirs_read);

  // The import, as the change step of a disk change makes it.
  auto partition = morva::workspace::disk_ext4_partition_open(*disk, 1, false);
  if (!partition) {
    std::fprintf(stderr, "opening the partition failed: %s\n", partition.error().message().c_str());
    return 1;
  }
  import_seconds = timed_import(partition->device, source, "disk");
  return 0;
}

// The best time of kRounds loop mount + cp + sync of the import on `raw`'s
// partition (the file removed and the mount undone in between).
double mount_copy_sync(const fs::path& dir, const fs::path& raw, const fs::path& source) {
  std::string why;
  morva::test::LoopOptions options;
  options.offset = kOffset;
  options.size_limit = kPartition;
  auto loop = morva::test::LoopDevice::attach(raw, options, &why);
  if (!loop) {
    std::fprintf(stderr, "losetup failed: %s\n", why.c_str());
    std::exit(1);
  }
  const fs::path at = dir / "mnt";
  fs::create_directories(at);
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    if (!morva::bench::pipeline_run({"mount", "-t", "ext4", loop->device(), at.string()}) ||
        !morva::bench::pipeline_run({"cp", source.string(), (at / "imported.bin").string()}) ||
        !morva::bench::pipeline_run({"sync"})) {
      std::fprintf(stderr, "mount + cp + sync failed\n");
      morva::bench::pipeline_run({"umount", at.string()});
      std::exit(1);
    }
    best = std::min(best, seconds(start, Clock::now()));
    if (round + 1 < kRounds) {
      fs::remove(at / "imported.bin");
      morva::bench::pipeline_run({"sync"});
    }
    morva::bench::pipeline_run({"umount", at.string()});
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = morva::test::root_unavailable_reason()) {
    std::fprintf(stderr, "disk_edit_bench needs root: %s\n", why->c_str());
    return 1;
  }
  const auto folder = morva::bench::bench_folder_make(argc, argv);
  if (!folder) return 1;
  const fs::path dir = *folder;
  const fs::path raw = dir / "disk.raw";
  std::printf("making a disk with a 1 GiB ext4 partition of mixed data and a 256 MiB file to import...\n");
  if (!morva::bench::mixed_data_write(dir / "import.bin", kImport, 3 << 20, 1 << 20, true) ||
      !morva::bench::ext4_partition_disk_make(raw, kOffset + kPartition + (1 << 20), kPartition >> 20, 400ull << 20))
    return 1;
  // The same partition three times more: the working copy, the mount and debugfs.
  for (const char* name : {"copy.raw", "mount.raw", "debugfs.raw"})
    if (!morva::bench::pipeline_run({"cp", "--sparse=always", raw.string(), (dir / name).string()})) return 1;
  morva::bench::pipeline_run({"sync"});

  const std::string serial = "MV-BENCH-" + std::to_string(getpid());
  int status = 1;
  double ours_disk = 0;
  {
    std::string why;
    auto loop = morva::test::LoopDevice::attach(raw, {}, &why);
    if (!loop) {
      std::fprintf(stderr, "losetup failed: %s\n", why.c_str());
      return 1;
    }
    // The child reports the disk import's time through a pipe.
    int times[2];
    if (pipe(times) != 0) return 1;
    status = morva::test::run_in_private_mounts([&] {
      double took = 0;
      if (disk_run(dir, *loop, serial, dir / "import.bin", took) != 0) std::_Exit(1);
      if (write(times[1], &took, sizeof took) != sizeof took) std::_Exit(1);
    });
    close(times[1]);
    if (read(times[0], &ours_disk, sizeof ours_disk) != sizeof ours_disk) status = 1;
    close(times[0]);
  }
  if (status != 0) {
    std::fprintf(stderr, "the disk run failed\n");
    fs::remove_all(dir);
    return 1;
  }

  double ours_copy = 0;
  {
    const int fd = open((dir / "copy.raw").c_str(), O_RDWR | O_CLOEXEC);
    auto file = std::make_shared<morva::PoisonLock<morva::platform::FileHandle>>(morva::platform::FileHandle(fd));
    ours_copy = timed_import(morva::workspace::workspace_partition_device(file, kOffset, kPartition),
                             dir / "import.bin", "working-copy");
  }
  const double theirs_mount = mount_copy_sync(dir, dir / "mount.raw", dir / "import.bin");
  const double theirs_debugfs =
      timed({"debugfs", "-w", "-R", "write " + (dir / "import.bin").string() + " /imported.bin",
             (dir / "debugfs.raw").string() + "?offset=" + std::to_string(kOffset)});
  morva::bench::pipeline_run({"sync"});
  report("import 256 MiB on the disk", kImport, ours_disk, "the same import on a working copy", ours_copy);
  report("import 256 MiB on a working copy", kImport, ours_copy, "loop mount + cp + sync", theirs_mount);
  report("import 256 MiB on a working copy", kImport, ours_copy, "debugfs -w write", theirs_debugfs);
  std::printf("e2fsck -fn: disk %s, working copy %s, mounted copy %s, debugfs copy %s\n",
              fsck_clean(raw) ? "clean" : "NOT CLEAN", fsck_clean(dir / "copy.raw") ? "clean" : "NOT CLEAN",
              fsck_clean(dir / "mount.raw") ? "clean" : "NOT CLEAN",
              fsck_clean(dir / "debugfs.raw") ? "clean" : "NOT CLEAN");
  fs::remove_all(dir);
  return 0;
}
