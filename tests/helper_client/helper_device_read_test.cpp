// labels: root
// Reads of a loop device presented as a disk, through the real helper and the
// client's own exchanges: a single read equals dd of the same range, and a
// 200 MiB continuous stream received on "ssh-frame-receive" through a 60-item
// channel hashes to what sha256sum reads from the device, and a follow-on
// bounded stream continues where the first ended.
#include <gtest/gtest.h>

#include <cstring>

#include "core/sha256.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/stream_receiver.hpp"
#include "support/presented_helper_disk.hpp"
#include "support/process.hpp"

namespace morva::ssh {
namespace {

constexpr uint64_t MiB = 1 << 20;

std::string hex_of(const Sha256Digest& d) { return sha256_digest_hex(d); }

TEST(HelperDeviceRead, ASingleReadEqualsDd) {
  MORVA_REQUIRE_ROOT();
  test::PresentedHelperDisk disk(16 * MiB, 8);
  ASSERT_TRUE(disk.ok()) << disk.why();
  struct Case {
    helper_protocol::TransportCodec codec;
    int32_t level;
    bool checksum;
    uint64_t offset_mib;
  };
  // The four cases differ in codec and in offset, and Raw runs without a checksum, so the decoder
  // is also tried with that flag at 0.
  const Case cases[] = {{helper_protocol::TransportCodec::Zstd, 3, true, 3},
                        {helper_protocol::TransportCodec::Raw, 0, false, 7},
                        {helper_protocol::TransportCodec::Lz4, 0, true, 8},
                        {helper_protocol::TransportCodec::Gzip, 6, true, 12}};
  uint32_t id = 10;
  for (const auto& c : cases) {
    auto request = disk.read_request(c.offset_mib * MiB, static_cast<uint32_t>(MiB), c.codec, c.level, c.checksum);
    auto payload = read_device_request_encode(request);
    ASSERT_TRUE(payload);
    // The id is raised before it is used, so the requests carry 11 to 14, and the reply below has
    // to name the same one.
    ASSERT_TRUE(helper_frame_send(disk.channel(), HelperFrame{FrameKind::ReadDevice, ++id, *payload}));
    auto frame = helper_frame_receive(disk.channel(), {}, nullptr);
    ASSERT_TRUE(frame) << frame.error().message();
    auto reply = helper_response_expect(std::move(*frame), FrameKind::DataReply, id);
    ASSERT_TRUE(reply) << reply.error().message();
    // The decoder is given the values of the request, so the reply is held against what was asked
    // for.
    auto block = data_reply_decode(reply->payload, c.codec, c.checksum ? 1 : 0, MiB, request.offset, c.level);
    ASSERT_TRUE(block) << block.error().message();

    // With bs=1M dd counts skip in MiB, the unit of offset_mib: skip=3 starts at byte 3,145,728,
    // the offset of the first request.
    auto dd = test::run_child({"dd", "if=" + disk.device(), "bs=1M", "skip=" + std::to_string(c.offset_mib), "count=1",
                               "status=none"});
    ASSERT_EQ(dd.exit_code, 0) << dd.err;
    // The sizes have to agree before memcmp runs, because it reads dd.out.size() bytes from both
    // buffers.
    ASSERT_EQ(block->data->size(), dd.out.size());
    EXPECT_EQ(std::memcmp(block->data->data(), dd.out.data(), dd.out.size()), 0);
    // sha256sum prints 64 hex digits before the name, hence the cut. This also checks the
    // project's own digest, on which the stream tests rest.
    auto sum = test::run_child({"sha256sum"}, dd.out);
    EXPECT_EQ(sum.out.substr(0, 64), hex_of(sha256(*block->data)));
  }
}

TEST(HelperDeviceRead, A200MiBStreamThroughTheReceiverHashesLikeSha256sum) {
  MORVA_REQUIRE_ROOT();
  const uint64_t size = 200 * MiB;
  test::PresentedHelperDisk disk(size, 64);
  ASSERT_TRUE(disk.ok()) << disk.why();
  StreamDeviceRequest request{
      disk.read_request(0, static_cast<uint32_t>(4 * MiB), helper_protocol::TransportCodec::Zstd, 1, true), size,
      std::nullopt};
  ASSERT_TRUE(stream_request_check_bounds(request, disk.opened().size_bytes, disk.opened().logical_sector_bytes, true));
  auto payload = stream_device_request_encode(request);
  ASSERT_TRUE(payload);
  const uint32_t id = 40;
  ASSERT_TRUE(helper_frame_send(disk.channel(), HelperFrame{FrameKind::StreamDeviceContinuous, id, *payload}));
  auto ack = helper_frame_receive(disk.channel(), {}, nullptr);
  ASSERT_TRUE(ack) << ack.error().message();
  // The acknowledgement is taken off the channel before the receiver starts, since the channel is
  // moved into the receiver next.
  ASSERT_TRUE(stream_ack_receive(*ack, id, request));

  // The cursor repeats the terms of the request: start, end, 4 MiB per chunk, id, codec and
  // checksum.
  StreamCursor cursor{0, size, 4 * MiB, id, 1, static_cast<uint8_t>(helper_protocol::TransportCodec::Zstd), 1};
  auto receiver = stream_receiver_spawn(std::move(disk.helper().channel()), cursor, 60, {}, nullptr);
  ASSERT_TRUE(receiver) << receiver.error().message();
  Sha256 hash;
  // The test advances a cursor of its own, so each chunk is decoded against the offset that should
  // come next.
  StreamCursor consumer = cursor;
  uint64_t frames = 0;
  while (!consumer.at_end()) {
    auto item = receiver->chunks().recv();
    ASSERT_TRUE(item);
    // The check before this one asks whether an item came; this one asks whether it holds a frame
    // or a receive error.
    ASSERT_TRUE(*item) << (*item).error().message();
    auto block = stream_chunk_decode(**item, consumer);
    ASSERT_TRUE(block) << block.error().message();
    hash.update(*block->data);
    consumer.advance();
    ++frames;
  }
  // 200 MiB in chunks of 4 MiB makes 50 frames.
  EXPECT_EQ(frames, 50u);
  auto joined = stream_receiver_join(std::move(*receiver));
  ASSERT_TRUE(joined) << joined.error().message();
  auto sum = test::run_child({"sha256sum", disk.device()});
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  EXPECT_EQ(sum.out.substr(0, 64), hex_of(hash.finish()));
}

TEST(HelperDeviceRead, AFollowOnStreamStartsAfterTheFirstEnds) {
  MORVA_REQUIRE_ROOT();
  test::PresentedHelperDisk disk(64 * MiB, 16);
  ASSERT_TRUE(disk.ok()) << disk.why();
  // Both bounded requests are sent before the first stream is read: the helper
  // starts the second, with its own acknowledgement, after the first's end.
  std::vector<StreamDeviceRequest> requests;
  // Window 0 covers 0 to 32 MiB with id 60 and a checksum, window 1 covers 32 to 64 MiB with id 61
  // and none. The differing terms show up if the streams are mixed.
  for (uint64_t window = 0; window < 2; ++window) {
    StreamDeviceRequest r{disk.read_request(window * 32 * MiB, static_cast<uint32_t>(MiB),
                                            helper_protocol::TransportCodec::Lz4, 0, window == 0),
                          32 * MiB, std::nullopt};
    ASSERT_TRUE(stream_request_check_bounds(r, disk.opened().size_bytes, disk.opened().logical_sector_bytes, false));
    auto payload = stream_device_request_encode(r);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(helper_frame_send(disk.channel(),
                                  HelperFrame{FrameKind::StreamDevice, static_cast<uint32_t>(60 + window), *payload}));
    requests.push_back(r);
  }
  HelperChannelPtr channel = std::move(disk.helper().channel());
  Sha256 hash;
  for (uint32_t window = 0; window < 2; ++window) {
    const auto& r = requests[window];
    const uint32_t id = 60 + window;
    auto ack = helper_frame_receive(*channel, {}, nullptr);
    ASSERT_TRUE(ack) << ack.error().message();
    // The second acknowledgement can be read only here, on the second pass, because the whole
    // first stream lies before it on the channel.
    ASSERT_TRUE(stream_ack_receive(*ack, id, r));
    StreamCursor cursor{r.read.offset, r.read.offset + r.total_length, r.read.length, id, 0, r.read.codec,
                        static_cast<uint8_t>(r.read.checksum ? 1 : 0)};
    // A window is 32 chunks of 1 MiB and the item limit is 4, so the chunks are taken in the loop
    // below before the join.
    auto receiver = stream_receiver_spawn(std::move(channel), cursor, 4, {}, nullptr);
    ASSERT_TRUE(receiver);
    while (!cursor.at_end()) {
      auto item = receiver->chunks().recv();
      ASSERT_TRUE(item && *item);
      auto block = stream_chunk_decode(**item, cursor);
      ASSERT_TRUE(block) << block.error().message();
      hash.update(*block->data);
      cursor.advance();
    }
    auto joined = stream_receiver_join(std::move(*receiver));
    ASSERT_TRUE(joined) << joined.error().message();
    // The join gives the channel back. Without this move the next pass would use a pointer that
    // was already moved from.
    channel = std::move(joined->channel);
  }
  auto dd = test::run_child({"dd", "if=" + disk.device(), "bs=1M", "count=64", "status=none"});
  ASSERT_EQ(dd.exit_code, 0);
  // One hash runs over both windows, so a gap, an overlap or a swap between them would change it.
  EXPECT_EQ(hex_of(hash.finish()), hex_of(sha256(dd.out)));
}

}  // namespace
}  // namespace morva::ssh
