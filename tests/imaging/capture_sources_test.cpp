// labels: unit
#include "imaging/capture_sources.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/gpt.hpp"
#include "imaging/format/byte_stream.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

// A remote disk held in memory; every read keeps a helper frame, usable on
// every other read.
class FakeRemote final : public RemoteSourceAccess {
 public:
  explicit FakeRemote(std::string bytes) : bytes_(std::move(bytes)) {}
  // The inner min keeps the subtraction from wrapping when the position lies beyond the end, so
  // the count is then zero, which callers take as end of data.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - std::min<std::size_t>(position_, bytes_.size()));
    std::memcpy(out.data(), bytes_.data() + position_, n);
    position_ += n;
    // Nine extra bytes per read, empty reads included, keep the payload count different from the
    // byte count: a 4000-byte read adds 4009.
    payload_ += n + 9;
    // The frame's bytes are simply the bytes handed out, and its digest covers them too, so a test
    // can compare both with its own buffer. The counter is raised before the test for odd, so
    // reads 1 and 3 are usable and read 2 is not.
    frame_ = HelperEncodedFrame{.bytes = std::vector<std::uint8_t>(out.begin(), out.begin() + n),
                                .usable = (++reads_ % 2) == 1,
                                .codec = 2,
                                .level = 0,
                                .source_offset = 0,
                                .decoded = std::make_shared<const std::vector<std::uint8_t>>(out.begin(), out.begin() + n),
                                .digest = sha256(out.first(n))};
    return n;
  }
  std::uint64_t position() const override { return position_; }
  void set_position(std::uint64_t p) override { position_ = p; }
  std::uint64_t payload_bytes_received() const override { return payload_; }
  // Taking the frame empties it, so a second call without a read in between returns nothing.
  std::optional<HelperEncodedFrame> take_encoded_frame() override { return std::exchange(frame_, std::nullopt); }

 private:
  std::string bytes_;
  std::uint64_t position_ = 0;
  std::uint64_t payload_ = 0;
  int reads_ = 0;
  std::optional<HelperEncodedFrame> frame_;
};

// Reads until a zero-byte read. An error is recorded as a test failure and also ends the loop,
// returning the bytes gathered so far. The piece size decides where reads fall relative to the
// boundaries inside a source.
std::string read_all(ByteReader& r, std::size_t piece = 3000) {
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(RemoteCaptureSource, PublishesThePayloadCountAndTheHelpersFrame) {
  FakeRemote remote(test::random_bytes(10000));
  auto payload = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto slot = std::make_shared<EncodedFrameSlot>();
  RemoteCaptureSource source(remote, payload, slot);
  std::vector<std::uint8_t> buf(4000);
  ASSERT_EQ(*source.read(buf), 4000u);
  EXPECT_EQ(payload->load(), 4009u);
  {
    // The guard lives only in this block, so the test no longer holds the slot when the next read
    // has to update it.
    auto g = slot->lock();
    ASSERT_TRUE(g->has_value());
    EXPECT_EQ((*g)->encoded, buf);  // usable: stored, with its proof
    EXPECT_EQ((*g)->codec, 2);
    ASSERT_TRUE((*g)->proof);
    // The proof is tied to the decoded buffer by address, so an equal copy of the bytes would not
    // match.
    EXPECT_EQ((*g)->proof->decoded_identity, (*g)->decoded.get());
    EXPECT_EQ((*g)->proof->encoded_sha256, sha256(buf));
  }
  ASSERT_EQ(*source.read(buf), 4000u);
  EXPECT_FALSE(slot->lock()->has_value());  // not usable: emptied
  // The remote still has 2000 of its 10000 bytes left here, so the failure below comes from the
  // slot and not from the end of the data.
  slot->lock().poison();
  auto r = source.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), "encoded frame slot is poisoned");
}

TEST(BoundedRemoteSource, StopsAtItsBoundaryAndSeeksInsideIt) {
  const std::string bytes = test::random_bytes(10000);
  FakeRemote remote(bytes);
  RemoteCaptureSource capture(remote, nullptr, nullptr);
  BoundedRemoteSource bounded(capture, 7000);
  // With 3000-byte pieces the reads give 3000, 3000 and 1000, then zero: the third is cut at the
  // boundary although the remote has 4000 bytes left.
  EXPECT_EQ(read_all(bounded), bytes.substr(0, 7000));
  EXPECT_EQ(*bounded.seek(disk::SeekFrom::Start, 100), 100u);
  EXPECT_EQ(read_all(bounded), bytes.substr(100, 6900));
  // End means the 7000-byte boundary, not the remote's 10000 bytes, so -10 lands on 6990.
  EXPECT_EQ(*bounded.seek(disk::SeekFrom::End, -10), 6990u);
  EXPECT_EQ(read_all(bounded), bytes.substr(6990, 10));
  // The boundary itself is a valid position; reading there gives end of data, not an error.
  EXPECT_EQ(*bounded.seek(disk::SeekFrom::End, 0), 7000u);
  EXPECT_EQ(read_all(bounded), "");
  // The position is 7000 here. The first two targets are 7001 and -1, and 7000 plus INT64_MAX does
  // not fit in a signed 64-bit value, so it has to be refused rather than wrap to a small offset.
  for (auto [from, offset] :
       {std::pair{disk::SeekFrom::End, std::int64_t{1}}, std::pair{disk::SeekFrom::Start, std::int64_t{-1}},
        std::pair{disk::SeekFrom::Current, std::int64_t{INT64_MAX}}}) {
    auto r = bounded.seek(from, offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "bounded image source seek is outside its length");
  }
  // A remote disk shorter than the plan.
  FakeRemote short_remote(bytes.substr(0, 500));
  RemoteCaptureSource short_capture(short_remote, nullptr, nullptr);
  BoundedRemoteSource past(short_capture, 7000);
  std::vector<std::uint8_t> buf(1000);
  ASSERT_EQ(*past.read(buf), 500u);
  auto r = past.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "remote disk ended before planned image boundary");
}

TEST(CompactGptSource, SeeksGiveTheSameBytesAsAReadFromTheStart) {
  test::TempDir dir;
  const auto disk_path = dir / "gpt.raw";
  test::make_sparse_file(disk_path, 16ull << 20);
  ASSERT_TRUE(test::sgdisk_run(disk_path, {"-n", "1:2048:+2M"}));
  auto file = disk::FilePartitionSource::open(disk_path);
  ASSERT_TRUE(file);
  auto gpt = disk::gpt_read_validated(*file, 512, (16ull << 20) / 512);
  ASSERT_TRUE(gpt && *gpt);
  const std::uint64_t target = *disk::gpt_compact_size_lbas(**gpt) * 512;
  auto plan = disk::gpt_compact_plan(*file, target, 512);
  ASSERT_TRUE(plan && *plan);
  const std::string disk = test::read_file(disk_path);

  FakeRemote remote(disk);
  RemoteCaptureSource capture(remote, nullptr, nullptr);
  // Moves the remote itself, beneath the capture source that the compact source reads through.
  auto seek_inner = [&](std::uint64_t p) -> Status {
    remote.set_position(p);
    return {};
  };
  // One pass from the start gives the expected bytes for all the seeks below.
  CompactGptSource reference(capture, **plan, seek_inner);
  const std::string whole = read_all(reference);
  ASSERT_EQ(whole.size(), target);
  EXPECT_EQ(whole.substr(512, 8), "EFI PART");
  // The output's last sector must be a backup header, although on the 16 MiB disk that header sits
  // far beyond the compact size.
  EXPECT_EQ(whole.substr(target - 512, 8), "EFI PART");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two MiB of data.
  EXPECT_TRUE(whole.substr(2048 * 512, 2 << 20) == disk.substr(2048 * 512, 2 << 20));

  const std::uint64_t boundary = (*plan)->boundary_bytes;
  const std::uint64_t array_at = (*plan)->backup_array_lba * 512;
  // The offsets fall inside the primary header sector, on both sides of the copy boundary, at and
  // inside the backup array, and in the last sector. The last offset is the end itself, where
  // nothing is left to read.
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{700}, boundary - 1, boundary + 5, array_at,
                           array_at + 1000, target - 512, target - 1, target}) {
    // Earlier passes left the remote elsewhere, and each new source counts its output from zero.
    remote.set_position(0);
    CompactGptSource seeking(capture, **plan, seek_inner);
    ASSERT_EQ(*seeking.seek(disk::SeekFrom::Start, static_cast<std::int64_t>(at)), at);
    EXPECT_TRUE(read_all(seeking, 1000) == whole.substr(at)) << at;
  }
  CompactGptSource edges(capture, **plan, seek_inner);
  EXPECT_EQ(*edges.seek(disk::SeekFrom::End, 0), target);
  EXPECT_EQ(read_all(edges), "");
  auto past = edges.seek(disk::SeekFrom::Current, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "compact GPT image seek is outside its output bounds");
  EXPECT_FALSE(edges.seek(disk::SeekFrom::Start, -1));

  // A disk that ends before the boundary.
  FakeRemote cut(disk.substr(0, 4096));
  RemoteCaptureSource cut_capture(cut, nullptr, nullptr);
  CompactGptSource cut_source(cut_capture, **plan);
  std::vector<std::uint8_t> buf(8192);
  ASSERT_EQ(*cut_source.read(buf), 4096u);
  auto r = cut_source.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "source ended before partition boundary");
}

TEST(BoundedDiskSource, EndsAtItsLimitOrRefusesAShortDevice) {
  test::TempDir dir;
  test::write_file(dir / "d.raw", test::random_bytes(5000));
  auto file = disk::FilePartitionSource::open(dir / "d.raw");
  ASSERT_TRUE(file);
  BoundedDiskSource bounded(*file, 3000);
  EXPECT_EQ(read_all(bounded, 1024).size(), 3000u);
  // The bounded sources share this file and its position, so without the rewind the next read
  // could not return all 5000 bytes.
  ASSERT_TRUE(file->seek(0));
  BoundedDiskSource longer(*file, 6000);
  std::vector<std::uint8_t> buf(8192);
  ASSERT_EQ(*longer.read(buf), 5000u);
  auto r = longer.read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device ended before reported geometry");
}

}  // namespace
}  // namespace morva::imaging
