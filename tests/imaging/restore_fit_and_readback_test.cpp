// labels: unit root
// The restore's size check at its exact edge, and the read-back of restore and
// clone when the destination returns other bytes than were written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/disk_write_fixture.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/image_create.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/restore_to_disk.hpp"

namespace morva::imaging {
namespace {

using test::DiskSet;

constexpr std::uint64_t kMiB = 1ull << 20;
// The GPT fixture's partitions end at 41 MiB; the disk file is a little larger.
constexpr std::uint64_t kSourceBytes = 48 * kMiB;

std::string zstd_image_of(const std::string& file, const std::filesystem::path& out) {
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  ImageJobContext ctx;
  auto report = partition_boundary_image_of_source(*source, 512, out, ImageFormat::Zstandard, 4 * kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return out.string();
}

// Flips one byte of a device through its node, once, the first time the job
// reports the read-back phase: what the job then reads back differs from what
// it wrote.
class ReadBackCorrupter {
 public:
  ReadBackCorrupter(std::string device, std::uint64_t offset) : device_(std::move(device)), offset_(offset) {}
  DiskJobReport sink() {
    return [this](const JobSample& s) {
      if (s.phase != JobPhase::ReadBackVerify || done_) return;
      done_ = true;
      int fd = ::open(device_.c_str(), O_RDWR | O_CLOEXEC | O_SYNC);
      ASSERT_GE(fd, 0) << device_;
      unsigned char byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset_)), 1);
      byte ^= 0x01;
      ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset_)), 1);
      ::fsync(fd);
      ::close(fd);
    };
  }
  bool done() const { return done_; }

 private:
  std::string device_;
  std::uint64_t offset_;
  bool done_ = false;
};

TEST(RestoreFit, ExactFitRestoresAndOneSectorShortIsRefusedBeforeAnyWrite) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("fit-src", kSourceBytes, false);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  // The capture keeps the GPT compact, so the image is shorter than the disk:
  // the destinations are sized by what the image decodes to.
  const std::string image = zstd_image_of(src, set.dir.path() / "fit.dd.zst");
  auto meta = image_metadata_parse(test::read_file(image + ".meta.ini"));
  ASSERT_TRUE(meta) << meta.error().message();
  const std::uint64_t decoded = meta->original_size;
  ASSERT_EQ(decoded % 512, 0u);
  set.add("fit-short", decoded - 512, true);
  set.add("fit-exact", decoded, true);
  for (std::size_t i = 1; i < 3; ++i) test::pwrite_file(set.disks[i].backing, 0, test::random_bytes(2 * kMiB, 40 + i));
  ASSERT_TRUE(set.attach());
  const std::string short_before = test::sha256_of_file(set.disks[1].backing);
  std::string decoded_sha256;
  {
    auto r = test::run_child({"sh", "-c", "zstd -dc \"$0\" | sha256sum", image});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    decoded_sha256 = r.out.substr(0, 64);
  }
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    // Without GPT repair the whole image is the boundary: one sector more than
    // the destination holds is refused before the first write.
    {
      auto d = set.local(1);
      ASSERT_TRUE(d);
      bool wrote = false;
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, true, true}, [] { return false; },
                               [&](const JobSample& s) { wrote = wrote || s.phase == JobPhase::DiskWrite; });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "destination cannot fit the selected partition boundary");
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_FALSE(wrote);
    }
    // The same image onto a disk of exactly its size is restored whole.
    {
      auto d = set.local(2);
      ASSERT_TRUE(d);
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, true, true}, [] { return false; }, {});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->complete);
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::sha256_of_file(set.disks[1].backing), short_before);
  EXPECT_EQ(test::sha256_of_file(set.disks[2].backing), decoded_sha256);
}

TEST(ReadBackVerify, AByteThatDiffersOnReadBackFailsRestoreAndClone) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("rb-src", kSourceBytes, false);
  set.add("rb-restore", kSourceBytes, true);
  set.add("rb-clone", kSourceBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  const std::string image = zstd_image_of(src, set.dir.path() / "rb.dd.zst");
  const std::string mismatch = "destination read-back SHA-256 does not match source bytes";
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    {
      auto d = set.local(1);
      ASSERT_TRUE(d);
      ReadBackCorrupter corrupt(set.device(1), 5 * kMiB + 17);
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, true, true}, [] { return false; },
                               corrupt.sink());
      EXPECT_TRUE(corrupt.done());
      ASSERT_FALSE(r) << "a read-back that differs must never succeed";
      EXPECT_NE(r.error().message().find(mismatch), std::string::npos) << r.error().message();
    }
    {
      auto s = set.local(0);
      auto d = set.local(2);
      ASSERT_TRUE(s && d);
      ReadBackCorrupter corrupt(set.device(2), 20 * kMiB + 3);
      auto r = disk_clone(*s, *d, kMiB, {false, true}, [] { return false; }, corrupt.sink());
      EXPECT_TRUE(corrupt.done());
      ASSERT_FALSE(r) << "a read-back that differs must never succeed";
      EXPECT_NE(r.error().message().find(mismatch), std::string::npos) << r.error().message();
    }
  });
  ASSERT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::imaging
