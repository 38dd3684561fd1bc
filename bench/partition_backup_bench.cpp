// The partition backup a disk change makes, on a 1 GiB disk file holding one
// ext4 partition of mixed data, side by side with what a user would run:
//   the backup (LZ4, verified)   against  dd bs=4M skip count | lz4 -1
//   the read-back and its digest against  lz4 -dc backup | sha256sum
//
//   partition_backup_bench [folder]
//
// The partition is read from the disk file with pread, so the disk layer's
// per-read identity proof is not in these figures. Everything is made in a
// temporary folder (default: $TMPDIR or /tmp) and removed afterwards.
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
#include "core/sha256.hpp"
#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/partition_backup.hpp"
#include "imaging/stored_image_verify.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kOffset = 1ull << 20;
constexpr std::uint64_t kPartition = 1000ull << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `first` piped into `second`, the last one's output into `out` (or /dev/null).
bool run(const std::vector<std::string>& first, const std::vector<std::string>& second = {},
         const std::string& out = "/dev/null") {
  auto to_argv = [](const std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    return a;
  };
  const int sink = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int p[2] = {-1, -1};
  if (!second.empty() && pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t a1, a2;
  posix_spawn_file_actions_init(&a1);
  posix_spawn_file_actions_init(&a2);
  posix_spawn_file_actions_adddup2(&a1, second.empty() ? sink : p[1], 1);
  posix_spawn_file_actions_adddup2(&a1, devnull, 2);
  pid_t pid1 = 0, pid2 = 0;
  auto argv1 = to_argv(first);
  if (posix_spawnp(&pid1, argv1[0], &a1, nullptr, argv1.data(), environ) != 0) return false;
  if (!second.empty()) {
    posix_spawn_file_actions_adddup2(&a2, p[0], 0);
    posix_spawn_file_actions_adddup2(&a2, sink, 1);
    posix_spawn_file_actions_adddup2(&a2, devnull, 2);
    auto argv2 = to_argv(second);
    if (posix_spawnp(&pid2, argv2[0], &a2, nullptr, argv2.data(), environ) != 0) return false;
    close(p[0]);
    close(p[1]);
  }
  close(devnull);
  close(sink);
  int st1 = 0, st2 = 0;
  waitpid(pid1, &st1, 0);
  if (pid2) waitpid(pid2, &st2, 0);
  posix_spawn_file_actions_destroy(&a1);
  posix_spawn_file_actions_destroy(&a2);
  return WIFEXITED(st1) && WEXITSTATUS(st1) == 0 && (!pid2 || (WIFEXITED(st2) && WEXITSTATUS(st2) == 0));
}

class FilePartition final : public morva::PartitionBlockDevice {
 public:
  explicit FilePartition(const fs::path& file) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FilePartition() override { close(fd_); }
  std::uint64_t size_bytes() const override { return kPartition; }
  morva::Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(kOffset + offset + done));
      if (n <= 0) return morva::fail(morva::ErrorKind::UnexpectedEof, "short read");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

void report(const char* what, double ours, double theirs, const char* against) {
  const double mib = static_cast<double>(kPartition >> 20);
  std::printf("%-30s %8.1f MiB/s   %-36s %8.1f MiB/s   ratio %.2f\n", what, mib / ours, against, mib / theirs,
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
  const fs::path raw = dir / "disk.raw";
  std::printf("making a 1 GiB disk with an ext4 partition of mixed data...\n");
  fs::create_directories(dir / "content");
  if (!morva::bench::mixed_data_write(dir / "content/data.bin", 900ull << 20, 8 << 20, 2 << 20, true)) return 1;
  {
    const int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 1ll << 30) != 0) return 1;
    close(fd);
  }
  if (!run({"mkfs.ext4", "-q", "-F", "-E", "offset=1048576", "-d", (dir / "content").string(), raw.string(), "1000M"}) ||
      !run({"sgdisk", "-o", "-n", "1:2048:+1000M", "-t", "1:8300", raw.string()}))
    return 1;
  fs::remove_all(dir / "content");

  std::atomic<bool> cancel{false};
  morva::SharedProgress progress;
  const fs::path backup = dir / "ext4-partition-1-backup.dd.lz4";
  FilePartition partition(raw);
  auto start = Clock::now();
  auto written = morva::partition_backup_image_create(backup, partition, kPartition, std::nullopt, cancel, progress);
  if (!written || !morva::stored_image_verify_backup(backup, cancel)) {
    std::fprintf(stderr, "backup failed\n");
    return 1;
  }
  const double ours_backup = seconds_since(start);
  start = Clock::now();
  if (!run({"dd", "if=" + raw.string(), "bs=4M", "skip=1M", "count=" + std::to_string(kPartition >> 22),
            "iflag=skip_bytes"},
           {"lz4", "-1"}, (dir / "plain.lz4").string()))
    return 1;
  const double theirs_backup = seconds_since(start);
  report("backup (LZ4, stored-verified)", ours_backup, theirs_backup, "dd bs=4M | lz4 -1");

  start = Clock::now();
  {
    auto reader = morva::SeekIndexedReader::open(backup);
    if (!reader) return 1;
    morva::Sha256 digest;
    std::vector<std::uint8_t> block(1 << 20);
    for (;;) {
      auto n = reader->read(block);
      if (!n) return 1;
      if (*n == 0) break;
      digest.update(std::span<const std::uint8_t>(block.data(), *n));
    }
    (void)morva::sha256_digest_hex(digest.finish());
  }
  const double ours_read = seconds_since(start);
  start = Clock::now();
  if (!run({"lz4", "-dc", backup.string()}, {"sha256sum"})) return 1;
  const double theirs_read = seconds_since(start);
  report("read-back and SHA-256", ours_read, theirs_read, "lz4 -dc | sha256sum");
  fs::remove_all(dir);
  return 0;
}
