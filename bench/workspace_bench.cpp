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
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "imaging/image_create.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/working_copy.hpp"
#include "workspace/workspace_rebuild.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `first`, piped into `second` when given; stdout of the last goes to
// /dev/null unless `out` names a file. True when every program exited with 0.
bool run(const std::vector<std::string>& first, const std::vector<std::string>& second = {}) {
  auto to_argv = [](const std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    return a;
  };
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int p[2] = {-1, -1};
  if (!second.empty() && pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t a1, a2;
  posix_spawn_file_actions_init(&a1);
  posix_spawn_file_actions_init(&a2);
  posix_spawn_file_actions_adddup2(&a1, second.empty() ? devnull : p[1], 1);
  posix_spawn_file_actions_adddup2(&a1, devnull, 2);
  pid_t pid1 = 0, pid2 = 0;
  auto argv1 = to_argv(first);
  if (posix_spawnp(&pid1, argv1[0], &a1, nullptr, argv1.data(), environ) != 0) return false;
  if (!second.empty()) {
    posix_spawn_file_actions_adddup2(&a2, p[0], 0);
    posix_spawn_file_actions_adddup2(&a2, devnull, 1);
    posix_spawn_file_actions_adddup2(&a2, devnull, 2);
    auto argv2 = to_argv(second);
    if (posix_spawnp(&pid2, argv2[0], &a2, nullptr, argv2.data(), environ) != 0) return false;
    close(p[0]);
    close(p[1]);
  }
  close(devnull);
  int st1 = 0, st2 = 0;
  waitpid(pid1, &st1, 0);
  if (pid2) waitpid(pid2, &st2, 0);
  posix_spawn_file_actions_destroy(&a1);
  posix_spawn_file_actions_destroy(&a2);
  return WIFEXITED(st1) && WEXITSTATUS(st1) == 0 && (!pid2 || (WIFEXITED(st2) && WEXITSTATUS(st2) == 0));
}

void report(const char* what, double mib, double ours, double theirs, const char* against) {
  std::printf("%-28s %8.1f MiB/s   %-40s %8.1f MiB/s   ratio %.2f\n", what, mib / ours, against, mib / theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  const fs::path base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string templ = (base / "morva-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  const fs::path raw = dir / "disk.raw", image = dir / "disk.dd.zstd";
  std::printf("making a 1 GiB disk with an ext4 partition of mixed data...\n");
  fs::create_directories(dir / "content");
  if (!morva::bench::mixed_data_write(dir / "content/data.bin", 900ull << 20, 8 << 20, 2 << 20, true)) return 1;
  {
    int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 1ll << 30) != 0) return 1;
    close(fd);
  }
  if (!run({"mkfs.ext4", "-q", "-F", "-E", "offset=1048576", "-d", (dir / "content").string(), raw.string(), "1000M"}) ||
      !run({"sgdisk", "-o", "-n", "1:2048:+1000M", "-t", "1:8300", raw.string()}))
    return 1;
  fs::remove_all(dir / "content");
  {
    morva::ImageJobContext job;
    if (!morva::file_image_job(raw, image, morva::ImageFormat::Zstandard, 4 << 20, job)) return 1;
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
  if (!run({"zstd", "-dc", image.string()}, {"dd", "of=" + (dir / "plain.raw").string(), "bs=4M", "conv=fsync"}))
    return 1;
  const double decode = seconds_since(start);
  fs::remove(dir / "plain.raw");
  report("create working copy", mib, create, decode, "zstd -dc | dd bs=4M conv=fsync");

  start = Clock::now();
  auto rebuilt = morva::workspace::workspace_rebuild(ready->workspace, dir / "new.dd.zst",
                                                     morva::ImageFormat::Zstandard, cancel, progress);
  if (!rebuilt) {
    std::fprintf(stderr, "%s\n", rebuilt.error().message().c_str());
    return 1;
  }
  const double rebuild = seconds_since(start);
  start = Clock::now();
  if (!run({"zstd", "-q", "-T0", "-3", ready->workspace.working_raw_path().string(), "-o",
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
  if (!run({"sha256sum", image.string()})) return 1;
  const double hash = seconds_since(start);
  std::printf("%-28s %8.2f s          %-40s %8.2f s          ratio %.2f\n", "one edit (create folder)", edit,
              "sha256sum image", hash, hash / edit);
  fs::remove_all(dir);
  return 0;
}
