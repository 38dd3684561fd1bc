// A disk ext4 change on a 1 GiB ext4 partition of a loop device presented as
// an offline SATA disk (the tests' presented-disk fixture, in a private mount
// namespace; needs root), side by side with what a user would run:
//   the partition backup (LZ4, stored-verified)  against  dd if=/dev/loopN bs=4M | lz4 -1
//   its read-back against the recorded digest      against  lz4 -dc backup | sha256sum
//   a 256 MiB import on the disk                   against  the same import on a working copy
//                                                          and debugfs -w "write" on a copy
// The disk run is the product's whole disk_ext4_edit_run; its phases are told
// apart by the published backup and by the progress pair's total changing to
// the import's size. The working-copy import is ext4_edit_apply over the same
// partition in a regular file, so the difference is the disk layer's
// revalidation on every write.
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
#include <thread>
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

bool fsck_clean(const fs::path& raw) {
  return morva::bench::pipeline_run({"e2fsck", "-fn", raw.string() + "?offset=" + std::to_string(kOffset)});
}

// The disk change in the private namespace; prints its figures.
int disk_run(const fs::path& dir, const morva::test::LoopDevice& loop, const std::string& serial,
             const fs::path& source) {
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
  const morva::workspace::Ext4EditOperation op = morva::workspace::Import{source, "/imported.bin", false};
  morva::workspace::DiskExt4EditRequest request{*disk, 1, op, backups, {*disk, 1, op}};

  std::atomic<bool> cancel{false}, done{false};
  morva::SharedProgress progress;
  Clock::time_point published{}, importing{};
  morva::workspace::DiskEditServices services;
  services.backup_published = [&](const fs::path&) { published = Clock::now(); };
  std::thread watcher([&] {
    while (!done.load()) {
      auto counts = morva::shared_progress_get(progress);
      if (counts && counts->total == kImport) {
        importing = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const auto start = Clock::now();
  auto edited = morva::workspace::disk_ext4_edit_run(request, cancel, progress, services);
  const auto end = Clock::now();
  done.store(true);
  watcher.join();
  if (!edited) {
    std::fprintf(stderr, "disk change failed: %s\n", edited.error().message().c_str());
    return 1;
  }
  if (importing == Clock::time_point{}) importing = published;

  const double theirs_backup = timed({"dd", "if=" + loop.device(), "bs=4M", "skip=" + std::to_string(kOffset),
                                      "count=" + std::to_string(kPartition), "iflag=skip_bytes,count_bytes"},
                                     {"lz4", "-1"}, (dir / "plain.lz4").string());
  const double theirs_read = timed({"lz4", "-dc", edited->backup_path.string()}, {"sha256sum"});
  report("partition backup (LZ4, verified)", kPartition, seconds(start, published), "dd if=/dev/loopN bs=4M | lz4 -1",
         theirs_backup);
  report("backup read-back and SHA-256", kPartition, seconds(published, importing), "lz4 -dc backup | sha256sum",
         theirs_read);
  std::printf("%-34s %8.1f MiB/s (%6.2f s)\n", "import 256 MiB on the disk",
              static_cast<double>(kImport >> 20) / seconds(importing, end), seconds(importing, end));
  std::printf("%-34s %8.2f s\n", "whole disk change", seconds(start, end));
  return 0;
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
  // The same partition twice more, for the working-copy import and for debugfs.
  if (!morva::bench::pipeline_run({"cp", "--sparse=always", raw.string(), (dir / "copy.raw").string()}) ||
      !morva::bench::pipeline_run({"cp", "--sparse=always", raw.string(), (dir / "debugfs.raw").string()}))
    return 1;
  morva::bench::pipeline_run({"sync"});

  const std::string serial = "MV-BENCH-" + std::to_string(getpid());
  int status = 1;
  {
    std::string why;
    auto loop = morva::test::LoopDevice::attach(raw, {}, &why);
    if (!loop) {
      std::fprintf(stderr, "losetup failed: %s\n", why.c_str());
      return 1;
    }
    status = morva::test::run_in_private_mounts([&] {
      if (disk_run(dir, *loop, serial, dir / "import.bin") != 0) std::_Exit(1);
    });
  }
  if (status != 0) {
    std::fprintf(stderr, "the disk run failed\n");
    fs::remove_all(dir);
    return 1;
  }

  // The same import on a working copy's partition (a regular file).
  double ours_copy = 0;
  {
    const int fd = open((dir / "copy.raw").c_str(), O_RDWR | O_CLOEXEC);
    auto file = std::make_shared<morva::PoisonLock<morva::platform::FileHandle>>(morva::platform::FileHandle(fd));
    auto device = morva::workspace::workspace_partition_device(file, kOffset, kPartition);
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto applied =
        morva::workspace::ext4_edit_apply(device, morva::workspace::Import{dir / "import.bin", "/imported.bin", false},
                                          cancel, [](std::uint64_t, std::uint64_t) {});
    ours_copy = seconds(start, Clock::now());
    if (!applied) {
      std::fprintf(stderr, "working-copy import failed: %s\n", applied.error().message().c_str());
      return 1;
    }
  }
  const double theirs_debugfs =
      timed({"debugfs", "-w", "-R", "write " + (dir / "import.bin").string() + " /imported.bin",
             (dir / "debugfs.raw").string() + "?offset=" + std::to_string(kOffset)});
  morva::bench::pipeline_run({"sync"});
  report("import 256 MiB on a working copy", kImport, ours_copy, "debugfs -w write (same copy)", theirs_debugfs);
  std::printf("e2fsck -fn: disk %s, working copy %s, debugfs copy %s\n", fsck_clean(raw) ? "clean" : "NOT CLEAN",
              fsck_clean(dir / "copy.raw") ? "clean" : "NOT CLEAN",
              fsck_clean(dir / "debugfs.raw") ? "clean" : "NOT CLEAN");
  fs::remove_all(dir);
  return 0;
}
