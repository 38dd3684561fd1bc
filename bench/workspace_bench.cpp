// Working-copy rates on a 1 GiB disk holding one ext4 partition filled with
// mixed data, stored as .dd.zstd, side by side with what a user would
// otherwise run on the same files:
//   creating the copy     against  zstd -dc image | dd bs=4M conv=fsync
//   rebuilding as zstd    against  zstd -T0 -3 working.raw
//   one edit              against  sha256sum image (every edit re-hashes it)
//
//   workspace_bench [folder]
//
// Everything is made in a temporary folder (default: $TMPDIR or /tmp) and
// removed afterwards. Figures are MiB of decoded data per second, and the
// ratio of our rate to the commands' rate.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image_create.hpp"
#include "support/ext4_partition_disk.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/working_copy.hpp"
#include "workspace/workspace_rebuild.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* what, double mib, double ours, double theirs, const char* against) {
  std::printf("%-28s %8.1f MiB/s   %-40s %8.1f MiB/s   ratio %.2f\n", what, mib / ours, against, mib / theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = morva::bench::bench_folder_make(argc, argv);
  if (!folder) return 1;
  const fs::path dir = *folder;
  const fs::path raw = dir / "disk.raw", image = dir / "disk.dd.zstd";
  std::printf("making a 1 GiB disk with an ext4 partition of mixed data...\n");
  if (!morva::bench::ext4_partition_disk_make(raw, 1ull << 30, 1000, 900ull << 20)) return 1;
  {
    morva::imaging::ImageJobContext job;
    if (!morva::imaging::file_image_job(raw, image, morva::imaging::ImageFormat::Zstandard, 4 << 20, job)) return 1;
  }
  fs::remove(raw);
  const double mib = 1024.0;
  std::atomic<bool> cancel{false};
  morva::SharedProgress progress;
  fs::create_directory(dir / "work");

  auto start = Clock::now();
  auto plan = morva::workspace::workspace_space_plan(image, dir / "work");
  if (!plan) return 1;
  auto ready = morva::workspace::workspace_create(*plan, cancel, progress);
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().message().c_str());
    return 1;
  }
  const double create = seconds_since(start);
  start = Clock::now();
  if (!morva::bench::pipeline_run({"zstd", "-dc", image.string()},
                                  {"dd", "of=" + (dir / "plain.raw").string(), "bs=4M", "conv=fsync"}))
    return 1;
  const double decode = seconds_since(start);
  fs::remove(dir / "plain.raw");
  report("create working copy", mib, create, decode, "zstd -dc | dd bs=4M conv=fsync");

  start = Clock::now();
  auto rebuilt = morva::workspace::workspace_rebuild(ready->workspace, dir / "new.dd.zst",
                                                     morva::imaging::ImageFormat::Zstandard, cancel, progress);
  if (!rebuilt) {
    std::fprintf(stderr, "%s\n", rebuilt.error().message().c_str());
    return 1;
  }
  const double rebuild = seconds_since(start);
  start = Clock::now();
  if (!morva::bench::pipeline_run({"zstd", "-q", "-T0", "-3", ready->workspace.working_raw_path().string(), "-o",
                                   (dir / "plain.zst").string()}))
    return 1;
  const double compress = seconds_since(start);
  report("rebuild as zstd (verified)", mib, rebuild, compress, "zstd -T0 -3");

  start = Clock::now();
  auto edited = morva::workspace::workspace_ext4_edit_execute(
      ready->workspace, morva::workspace::CreateDirectory{"/bench-folder"}, 1, cancel, progress);
  if (!edited) {
    std::fprintf(stderr, "%s\n", edited.error().message().c_str());
    return 1;
  }
  const double edit = seconds_since(start);
  start = Clock::now();
  if (!morva::bench::pipeline_run({"sha256sum", image.string()})) return 1;
  const double hash = seconds_since(start);
  std::printf("%-28s %8.2f s          %-40s %8.2f s          ratio %.2f\n", "one edit (create folder)", edit,
              "sha256sum image", hash, hash / edit);
  fs::remove_all(dir);
  return 0;
}
