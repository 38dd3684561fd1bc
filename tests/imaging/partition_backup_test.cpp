// The backup image of a partition: a GPT disk file with an ext4 partition made
// by the standard tools, read through a device over the partition's range;
// the image decoded by lz4 itself against the partition's bytes cut out by dd.
#include "imaging/partition_backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "core/sha256.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds a disk file, backs up its partition through a FileRangeDevice and compares the image,
// sidecars, progress calls and errors with values obtained separately. The device maps partition
// offsets onto the disk file and can be told to fail or to raise the cancel flag. One test follows
// a backup that succeeds; the other runs a table of refusals and checks that the output folder
// keeps the same names. Both skip when a tool they look for is not installed.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kPartitionOffset = kMiB;
// The size must divide evenly by the units the tools take: it is 14340 KiB for mkfs.ext4, 28680
// sectors of 512 bytes for sgdisk and 3585 blocks of 4096 bytes for dd.
constexpr std::uint64_t kPartitionBytes = 14 * kMiB + 4096;  // four frames, the last one short

// The partition [offset, offset + length) of a file, read with pread; it can
// fail at a chosen byte or set a cancel flag after its first read.
class FileRangeDevice final : public PartitionBlockDevice {
 public:
  FileRangeDevice(const fs::path& file, std::uint64_t offset, std::uint64_t length)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), offset_(offset), length_(length) {}
  ~FileRangeDevice() override { ::close(fd_); }
  std::uint64_t size_bytes() const override { return length_; }
  // Offsets count from the start of the partition. The checks run in order: the planned failure,
  // the cancel flag, then the range. Raising the flag does not fail the read, so it is the backup
  // that has to notice the cancel.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads;
    // A read that ends exactly at fail_at still succeeds; one that reaches past it fails as a
    // whole and delivers no bytes.
    if (fail_at && offset + buffer.size() > *fail_at)
      return fail(ErrorKind::BrokenPipe, "test device failed at byte " + std::to_string(*fail_at));
    if (cancel_after_first) cancel_after_first->store(true);
    if (offset + buffer.size() > length_) return fail(ErrorKind::InvalidInput, "read beyond the partition");
    // pread leaves the descriptor's file position alone, so one device can serve a second backup
    // from the start.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset_ + offset));
    if (n != static_cast<ssize_t>(buffer.size())) return fail(ErrorKind::UnexpectedEof, "short read");
    return {};
  }
  std::optional<std::uint64_t> fail_at;
  std::atomic<bool>* cancel_after_first = nullptr;
  int reads = 0;

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// A 24 MiB GPT disk file whose first partition (1 MiB on) holds ext4 made
// from a small tree.
bool disk_file_make(const fs::path& dir, const fs::path& disk) {
  fs::create_directories(dir / "content" / "a");
  test::write_file(dir / "content" / "a" / "hello.txt", "hello\n");
  test::write_file(dir / "content" / "blob", test::random_bytes(3 * kMiB, 7));
  test::make_sparse_file(disk, 24 * kMiB);
  if (!test::run_ok({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(kPartitionOffset), "-d",
                     (dir / "content").string(), disk.string(), std::to_string(kPartitionBytes / 1024) + "k"}))
    return false;
  // Sector 2048 times 512 bytes is 1 MiB, where the file system was just placed. The end sector is
  // included in the partition, hence the minus one: 2048 + 28679 closes a range of 28680 sectors.
  return test::run_ok({"sgdisk", "-o", "-n", "1:2048:+" + std::to_string(kPartitionBytes / 512 - 1), "-t", "1:8300",
                       disk.string()})
      .has_value();
}

// dd skips 256 blocks and copies 3585, which gives the expected bytes without going through
// FileRangeDevice.
std::string partition_bytes_by_dd(const fs::path& disk, const fs::path& out) {
  EXPECT_TRUE(test::run_ok({"dd", "if=" + disk.string(), "of=" + out.string(), "bs=4096",
                            "skip=" + std::to_string(kPartitionOffset / 4096),
                            "count=" + std::to_string(kPartitionBytes / 4096), "status=none"}));
  return test::read_file(out);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Recorded {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // The returned function points back at this object, which must outlive its use.
  BackupProgress sink() {
    return [this](std::uint64_t done, std::uint64_t total) { pairs.emplace_back(done, total); };
  }
};

TEST(PartitionBackup, DecodesToThePartitionWithItsDigestAndTheProgressSequence) {
  if (!test::have_program("lz4") || !test::have_program("sgdisk")) GTEST_SKIP() << "no lz4 or sgdisk";
  TempDir dir;
  const fs::path disk = dir / "disk.raw";
  ASSERT_TRUE(disk_file_make(dir.path(), disk));
  // The images get a folder of their own, so the listing below does not pick up disk.raw or the
  // decoded copies.
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path image = out / "ext4-partition-1-backup.dd.lz4";

  FileRangeDevice device(disk, kPartitionOffset, kPartitionBytes);
  std::atomic<bool> cancel{false};
  Recorded recorded;
  auto report = partition_backup_image_write(image, device, kPartitionBytes, std::nullopt, cancel, recorded.sink());
  ASSERT_TRUE(report) << report.error().message();

  const std::string partition = partition_bytes_by_dd(disk, dir / "partition.bin");
  ASSERT_EQ(partition.size(), kPartitionBytes);
  ASSERT_TRUE(test::run_ok({"lz4", "-d", "-q", image.string(), (dir / "decoded.bin").string()}));
  EXPECT_TRUE(test::read_file(dir / "decoded.bin") == partition);
  EXPECT_EQ(report->original_size, kPartitionBytes);
  EXPECT_EQ(report->format, ImageFormat::Lz4);
  EXPECT_EQ(report->stored_size, fs::file_size(image));

  const std::string meta = test::read_file(image.string() + ".meta.ini");
  EXPECT_NE(meta.find("original_sha256=" + sha256_hex_of_text(partition)), std::string::npos) << meta;
  EXPECT_NE(meta.find("compression=lz4"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("logical_sector_bytes"), std::string::npos) << meta;
  EXPECT_EQ(names_in(out), (std::set<std::string>{"ext4-partition-1-backup.dd.lz4",
                                                  "ext4-partition-1-backup.dd.lz4.meta.ini",
                                                  "ext4-partition-1-backup.dd.lz4.seek"}));

  // (0, size), the frames as consumed, (captured, size), then flush, sidecars
  // and publication as (0, 1), (1, 1) each.
  const auto& p = recorded.pairs;
  // At least 12 pairs: the opening one, one for each of four frames, the captured total and six
  // closing ones. Stopping here on fewer also keeps the subtraction of 6 below from wrapping
  // around.
  ASSERT_GE(p.size(), 1u + 4u + 1u + 6u);
  EXPECT_EQ(p.front(), std::pair(std::uint64_t{0}, kPartitionBytes));
  const std::size_t tail = p.size() - 6;
  for (std::size_t i = 1; i < tail; ++i) {
    EXPECT_EQ(p[i].second, kPartitionBytes) << i;
    // Equal neighbours are allowed, since the last frame and the captured total can both report
    // the full size.
    EXPECT_GE(p[i].first, p[i - 1].first) << i;
  }
  EXPECT_EQ(p[tail - 1], std::pair(kPartitionBytes, kPartitionBytes));
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> closing{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}};
  EXPECT_EQ(std::vector(p.begin() + static_cast<std::ptrdiff_t>(tail), p.end()), closing);

  // The shared form leaves the last pair for the window.
  SharedProgress shared;
  auto again = partition_backup_image_create(out / "second.dd.lz4", device, kPartitionBytes, std::nullopt, cancel,
                                             shared);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(shared_progress_get(shared), (ProgressCounts{1, 1}));
}

TEST(PartitionBackup, RefusalsPublishNothingAndLeaveNoTemporary) {
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  TempDir dir;
  const fs::path disk = dir / "disk.raw";
  ASSERT_TRUE(disk_file_make(dir.path(), disk));
  struct Case {
    const char* name;
    const char* output;
    const char* existing;  // a file made beforehand in the folder
    std::optional<std::uint64_t> fail_at;
    bool cancel_during;
    ErrorKind kind;
    std::string message;
  };
  // The device failure lies at 9 MiB + 512 of a partition of 14 MiB + 4096, so the capture breaks
  // off part way through. The two existing-name cases show that a taken sidecar name is enough to
  // refuse, even though the image name is free.
  const Case cases[] = {
      {"another compressed ending", "backup.dd.zstd", nullptr, std::nullopt, false, ErrorKind::InvalidInput,
       "compressed image extension does not match the selected output format"},
      {"an existing metadata name", "backup.dd.lz4", "backup.dd.lz4.meta.ini", std::nullopt, false,
       ErrorKind::AlreadyExists, "output already exists; refusing to overwrite"},
      {"an existing index name", "backup.dd.lz4", "backup.dd.lz4.seek", std::nullopt, false, ErrorKind::AlreadyExists,
       "output already exists; refusing to overwrite"},
      {"a cancel during the capture", "backup.dd.lz4", nullptr, std::nullopt, true, ErrorKind::Interrupted,
       "image operation cancelled"},
      {"a device failing at byte k", "backup.dd.lz4", nullptr, 9 * kMiB + 512, false, ErrorKind::BrokenPipe,
       "test device failed at byte " + std::to_string(9 * kMiB + 512)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    if (c.existing) test::write_file(out / c.existing, "x");
    // Taken after the existing file is written, so the comparison at the end covers both sides:
    // that file is still there, and no image, sidecar or temporary has joined it.
    const auto before = names_in(out);
    // A new device and flag for each case, so a planned failure or a cancel does not leak into the
    // next.
    FileRangeDevice device(disk, kPartitionOffset, kPartitionBytes);
    std::atomic<bool> cancel{false};
    device.fail_at = c.fail_at;
    if (c.cancel_during) device.cancel_after_first = &cancel;
    SharedProgress progress;
    auto r = partition_backup_image_create(out / c.output, device, kPartitionBytes, std::nullopt, cancel, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(names_in(out), before);
  }
}

}  // namespace
}  // namespace morva::imaging
