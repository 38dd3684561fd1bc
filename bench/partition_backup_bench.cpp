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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/partition_backup.hpp"
#include "imaging/stored_image_verify.hpp"
#include "support/ext4_partition_disk.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kOffset = 1ull << 20;
constexpr std::uint64_t kPartition = 1000ull << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class FilePartition final : public morva::imaging::PartitionBlockDevice {
 public:
  explicit FilePartition(const fs::path& file) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FilePartition() override { close(fd_); }
  std::uint64_t size_bytes() const override { return kPartition; }
  morva::Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n =
          pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(kOffset + offset + done));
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
  const auto folder = morva::bench::bench_folder_make(argc, argv);
  if (!folder) return 1;
  const fs::path dir = *folder;
  const fs::path raw = dir / "disk.raw";
  std::printf("making a 1 GiB disk with an ext4 partition of mixed data...\n");
  if (!morva::bench::ext4_partition_disk_make(raw, 1ull << 30, 1000, 900ull << 20)) return 1;

  std::atomic<bool> cancel{false};
  morva::SharedProgress progress;
  const fs::path backup = dir / "ext4-partition-1-backup.dd.lz4";
  FilePartition partition(raw);
  auto start = Clock::now();
  auto written =
      morva::imaging::partition_backup_image_create(backup, partition, kPartition, std::nullopt, cancel, progress);
  if (!written || !morva::imaging::stored_image_verify_backup(backup, cancel)) {
    std::fprintf(stderr, "backup failed\n");
    return 1;
  }
  const double ours_backup = seconds_since(start);
  start = Clock::now();
  if (!morva::bench::pipeline_run({"dd", "if=" + raw.string(), "bs=4M", "skip=1M",
                                   "count=" + std::to_string(kPartition >> 22), "iflag=skip_bytes"},
                                  {"lz4", "-1"}, (dir / "plain.lz4").string()))
    return 1;
  const double theirs_backup = seconds_since(start);
  report("backup (LZ4, stored-verified)", ours_backup, theirs_backup, "dd bs=4M | lz4 -1");

  start = Clock::now();
  {
    auto reader = morva::imaging::SeekIndexedReader::open(backup);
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
  if (!morva::bench::pipeline_run({"lz4", "-dc", backup.string()}, {"sha256sum"})) return 1;
  const double theirs_read = seconds_since(start);
  report("read-back and SHA-256", ours_read, theirs_read, "lz4 -dc | sha256sum");
  fs::remove_all(dir);
  return 0;
}
