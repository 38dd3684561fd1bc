// labels: root
// Streaming reads of a remote source over the real helper on a local
// channel, each over a whole device compared with sha256sum: single reads,
// bounded streams with follow-on requests (the requests recorded on the
// channel), the receive buffer's thread or none, a read off the cursor that
// drains and restarts, a continuous stream, the copy boundary, and the
// continuous restart that cannot tell two disks apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "helper_client/remote_block_read.hpp"
#include "helper_client/remote_source.hpp"
#include "support/loop_device.hpp"
#include "support/remote_source_rig.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::LocalRemoteSourceRig;
using test::RigDisk;

constexpr uint64_t kMiB = 1 << 20;

ssh::TransferOptions options(ssh::TransferCompression compression = ssh::TransferCompression::Lz4,
                                  uint64_t chunk = 4 * kMiB) {
  ssh::TransferOptions o;
  o.compression = compression;
  o.compression_level = 1;
  o.chunk_size = chunk;
  o.checksum = true;
  return o;
}

// Reads the source from its position to the end in `buffer`-sized reads.
Result<std::string> read_to_end_digest(RemoteSource& s, size_t buffer_bytes) {
  Sha256 digest;
  std::vector<uint8_t> buffer(buffer_bytes);
  for (;;) {
    auto n = MORVA_TRY(remote_source_read(s, buffer));
    if (n == 0) break;
    digest.update(std::span<const uint8_t>(buffer.data(), n));
  }
  return sha256_digest_hex(digest.finish());
}

std::vector<std::pair<uint8_t, uint64_t>> kinds_and_offsets(const std::vector<test::RecordedRequest>& requests) {
  std::vector<std::pair<uint8_t, uint64_t>> out;
  for (const auto& r : requests) {
    auto j = nlohmann::json::parse(r.payload);
    uint64_t offset = j.contains("read") ? j["read"]["offset"].get<uint64_t>() : j["offset"].get<uint64_t>();
    out.emplace_back(r.kind, offset);
  }
  return out;
}

struct StreamRig {
  test::TempDir dir;
  fs::path image = dir / "disk.img";
  std::optional<LocalRemoteSourceRig> rig;
  std::string expected;
  StreamRig(uint64_t size, unsigned seed, unsigned sector = 512) {
    test::mixed_image_write(image, size, seed);
    rig.emplace(std::vector<RigDisk>{RigDisk{image, sector}});
    expected = test::sha256sum_of(image.string());
  }
};

TEST(RemoteSourceStream, SingleReadsOverAWholeDevice) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(24 * kMiB + 4096, 11);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options(ssh::TransferCompression::Zstd, kMiB));
  ASSERT_TRUE(s) << s.error().message();
  auto digest = read_to_end_digest(*s, 300'000);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, r.expected);
  for (const auto& [kind, offset] : kinds_and_offsets(r.rig->requests())) EXPECT_EQ(kind, 0x05);
  remote_source_drop(*s);
}

TEST(RemoteSourceStream, BoundedStreamsWithFollowOnAreAdopted) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(200 * kMiB, 12);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_follow_on(*s));
  // The first read starts the 0-64 MiB window and sends the 64-128 MiB one.
  std::vector<uint8_t> first(4096);
  ASSERT_TRUE(remote_source_read(*s, first));
  EXPECT_EQ(kinds_and_offsets(r.rig->requests()),
            (std::vector<std::pair<uint8_t, uint64_t>>{{0x08, 0}, {0x08, 64 * kMiB}}));
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  auto digest = read_to_end_digest(*s, 4 * kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, r.expected);
  // Every later window was adopted: one request each, nothing restarted.
  EXPECT_EQ(kinds_and_offsets(r.rig->requests()),
            (std::vector<std::pair<uint8_t, uint64_t>>{
                {0x08, 0}, {0x08, 64 * kMiB}, {0x08, 128 * kMiB}, {0x08, 192 * kMiB}}));
  auto last = nlohmann::json::parse(r.rig->requests().back().payload);
  EXPECT_EQ(last["total_length"], 8 * kMiB);
  EXPECT_FALSE(last.contains("remote_buffer_mib"));
  EXPECT_FALSE(s->stream_failed);
  remote_source_drop(*s);
}

struct BufferCase {
  uint32_t receive_mib;
  bool thread;
};

class RemoteSourceReceiveBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(RemoteSourceReceiveBuffer, WholeDeviceThroughTheBuffer) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(72 * kMiB, 13);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_set_receive_buffer(*s, GetParam().receive_mib));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  std::vector<uint8_t> first(4 * kMiB);
  ASSERT_TRUE(remote_source_read(*s, first));
  EXPECT_EQ(s->stream_receiver != nullptr, GetParam().thread);
  EXPECT_EQ(stream_receiver_capacity(s->receive_buffer_bytes, 4 * kMiB), GetParam().thread ? 60u : 0u);
  // While a receiver runs its count is part of the wire bytes.
  EXPECT_GE(remote_source_wire_bytes(*s), 4 * kMiB / 2);
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  auto digest = read_to_end_digest(*s, 1 * kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, r.expected);
  // Two bounded windows; the first block came again from the cache.
  auto requests = kinds_and_offsets(r.rig->requests());
  EXPECT_EQ(requests, (std::vector<std::pair<uint8_t, uint64_t>>{{0x08, 0}, {0x08, 64 * kMiB}}));
  remote_source_drop(*s);
}

INSTANTIATE_TEST_SUITE_P(Buffers, RemoteSourceReceiveBuffer,
                         ::testing::Values(BufferCase{0, false}, BufferCase{16, false}, BufferCase{256, true}),
                         [](const auto& info) { return std::to_string(info.param.receive_mib) + "MiB"; });

TEST(RemoteSourceStream, AReadOffTheCursorDrainsTheStreamAndItsFollowOnAndRestarts) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(100 * kMiB, 14, 4096);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options(ssh::TransferCompression::None));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_set_receive_buffer(*s, 64));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_follow_on(*s));
  std::vector<uint8_t> buffer(4096);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  ASSERT_TRUE(s->stream_receiver);
  ASSERT_TRUE(s->pending_follow_on);
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 32 * kMiB + 8192));
  auto n = remote_source_read(*s, buffer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), test::file_range(r.image, 32 * kMiB + 8192, 4096));
  EXPECT_EQ(kinds_and_offsets(r.rig->requests()),
            (std::vector<std::pair<uint8_t, uint64_t>>{
                {0x08, 0}, {0x08, 64 * kMiB}, {0x08, 32 * kMiB + 8192}, {0x08, 96 * kMiB + 8192}}));
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 0));
  auto digest = read_to_end_digest(*s, 4 * kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, r.expected);
  remote_source_drop(*s);
}

TEST(RemoteSourceStream, AnAdjustedRemoteBufferTravelsInTheRequest) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(8 * kMiB, 18);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->capabilities.configurable_stream_buffer);
  ASSERT_TRUE(remote_source_set_remote_buffer(*s, 128));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  auto digest = read_to_end_digest(*s, kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, r.expected);
  auto requests = r.rig->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].payload)["remote_buffer_mib"], 128);
  remote_source_drop(*s);
}

TEST(RemoteSourceStream, AContinuousStreamCoversTheDeviceInOneRequest) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(100 * kMiB, 15);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options(ssh::TransferCompression::Zstd));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_set_receive_buffer(*s, 128));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_continuous_streaming(*s));
  auto digest = read_to_end_digest(*s, 4 * kMiB);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, r.expected);
  auto requests = r.rig->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, 0x09);
  EXPECT_EQ(nlohmann::json::parse(requests[0].payload)["total_length"], 100 * kMiB);
  // Whole 4 MiB zstd blocks are offered as image frames.
  auto block = remote_source_take_last_block(*s);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->frame_codec, helper_protocol::TransportCodec::Zstd);
  remote_source_drop(*s);
}

TEST(RemoteSourceStream, TheCopyBoundaryEndsStreamsAndFailsTheSource) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(16 * kMiB, 16);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(remote_source_set_copy_boundary(*s, 6 * kMiB));
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  auto digest = read_to_end_digest(*s, 2 * kMiB + 512);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(digest.error().message(), "read beyond planned stream extent");
  EXPECT_EQ(s->position, 6 * kMiB);
  EXPECT_TRUE(s->stream_failed);
  // The stream's last chunk was shorter than the read length.
  EXPECT_EQ(kinds_and_offsets(r.rig->requests()), (std::vector<std::pair<uint8_t, uint64_t>>{{0x08, 0}}));
  std::vector<uint8_t> buffer(10);
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 8 * kMiB));
  auto again = remote_source_read(*s, buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(again.error().message(), "device stream failed; reconnect before reading");
  remote_source_drop(*s);
}

TEST(RemoteSourceStream, AContinuousRestartWithTwoMatchingDisksIsAmbiguous) {
  MORVA_REQUIRE_ROOT();
  StreamRig r(16 * kMiB, 17);
  ASSERT_TRUE(r.rig->ok()) << r.rig->why();
  auto s = r.rig->open(0, options());
  ASSERT_TRUE(s) << s.error().message();
  // The helper names every disk by its own device, so a second disk that
  // carries the same source id, fingerprint and geometry is put in the list
  // the open saw, as a helper that cannot tell two disks apart would list it.
  ASSERT_EQ(s->disk_list.size(), 1u);
  RemoteDisk twin = s->disk_list[0];
  twin.path += "-twin";
  s->disk_list.push_back(twin);
  size_t matching = 0;
  for (const auto& d : s->disk_list) matching += remote_disk_matches_source(*s->device, d) ? 1 : 0;
  ASSERT_EQ(matching, 2u);
  ASSERT_TRUE(remote_source_enable_streaming(*s));
  ASSERT_TRUE(remote_source_enable_continuous_streaming(*s));
  std::vector<uint8_t> buffer(4096);
  ASSERT_TRUE(remote_source_read(*s, buffer));
  ASSERT_TRUE(remote_source_seek(*s, SeekOrigin::Start, 8 * kMiB));
  auto failed = remote_source_read(*s, buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
  EXPECT_EQ(failed.error().message(), "remote source identity is ambiguous");
  EXPECT_FALSE(s->helper_channel);  // closed
  EXPECT_TRUE(s->stream_failed);
  EXPECT_EQ(s->position, 8 * kMiB);
  remote_source_drop(*s);
}

}  // namespace
}  // namespace morva::ssh
