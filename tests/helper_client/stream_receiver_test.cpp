// labels: unit
// The device stream receiver against the fake helper: chunks delivered after
// their checks, a bad end frame, a consumer that goes away, the stop flag, and
// the stream drain with and without a receiver thread.
#include "helper_client/stream_receiver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "support/fake_helper_script.hpp"
#include "support/helper_child_channel.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kReadLength = 65'536;
constexpr uint32_t kStreamId = 5;
const std::string kFp(64, 'b');

StreamDeviceRequest request_of(uint64_t chunks) {
  return StreamDeviceRequest{ReadDeviceRequest{1, "7:0:FAKE", kFp, 1 << 20, kReadLength, 2, 1, true},
                             chunks * kReadLength, std::nullopt};
}

StreamCursor cursor_of(const StreamDeviceRequest& r) {
  return StreamCursor{r.read.offset,
                      r.read.offset + r.total_length,
                      r.read.length,
                      kStreamId,
                      r.read.level,
                      r.read.codec,
                      static_cast<uint8_t>(r.read.checksum ? 1 : 0)};
}

// A fake helper that has acknowledged a stream of `chunks` chunks and then
// runs `after` (the lines after "ack").
struct FakeStream {
  test::TempDir dir;
  std::optional<test::HelperChild> child;
  StreamDeviceRequest request;
  StreamCursor cursor;

  FakeStream(uint64_t chunks, std::vector<std::string> after)
      : request(request_of(chunks)), cursor(cursor_of(request)) {
    std::vector<std::string> script = {"expect 8", "ack"};
    script.insert(script.end(), after.begin(), after.end());
    child.emplace(std::vector<std::string>{test::fake_helper_path()}, test::fake_helper_env(dir.path(), script));
    EXPECT_TRUE(child->started()) << child->error();
    auto payload = stream_device_request_encode(request);
    EXPECT_TRUE(payload);
    EXPECT_TRUE(helper_frame_send(channel(), HelperFrame{FrameKind::StreamDevice, kStreamId, *payload}));
    auto ack = helper_frame_receive(channel(), {}, nullptr);
    EXPECT_TRUE(ack) << ack.error().message();
    if (ack) {
      EXPECT_TRUE(stream_ack_receive(*ack, kStreamId, request));
    }
  }
  HelperChannel& channel() { return *child->channel(); }
  HelperChannelPtr take() { return std::move(child->channel()); }
  Result<StreamReceiver> spawn(size_t capacity, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    return stream_receiver_spawn(take(), cursor, capacity, {}, std::move(cancel));
  }
  // The payload bytes of one chunk frame: offset, flag, digest, chunk header, data.
  uint64_t chunk_frame_bytes(uint64_t offset) const {
    auto data = test::fake_pattern(offset, kReadLength);
    auto z = helper_protocol::transport_chunk_encode(helper_protocol::TransportCodec::Zstd, data, 1);
    return 8 + 33 + z->size();
  }
};

void expect_capabilities(HelperChannel& channel) {
  ASSERT_TRUE(helper_frame_send(channel, HelperFrame{FrameKind::Capabilities, 6, {}}));
  auto f = helper_frame_receive(channel, {}, nullptr);
  ASSERT_TRUE(f) << f.error().message();
  auto caps = helper_response_expect(std::move(*f), FrameKind::CapabilitiesReply, 6);
  EXPECT_TRUE(caps) << caps.error().message();
}

const std::string kCaps = "reply 0x85 {\"architecture\":\"x86_64\",\"aes_hardware\":true}";

TEST(StreamReceiver, ChunksArriveCheckedAndTheChannelComesBack) {
  FakeStream s(3, {"chunks 3", "end", "expect 6", kCaps});
  auto receiver = s.spawn(2);
  ASSERT_TRUE(receiver) << receiver.error().message();
  StreamCursor consumer = s.cursor;
  uint64_t expected_wire = 0;
  for (int i = 0; i < 3; ++i) {
    auto item = receiver->chunks().recv();
    ASSERT_TRUE(item);
    ASSERT_TRUE(*item) << (*item).error().message();
    auto block = stream_chunk_decode(**item, consumer);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(*block->data, test::fake_pattern(consumer.offset, kReadLength));
    EXPECT_EQ(block->offset, consumer.offset);
    expected_wire += (**item).payload.size();
    EXPECT_EQ((**item).payload.size(), s.chunk_frame_bytes(consumer.offset));
    consumer.advance();
  }
  auto joined = stream_receiver_join(std::move(*receiver));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->wire_bytes, expected_wire);
  expect_capabilities(*joined->channel);
}

TEST(StreamReceiver, ABadEndFrameReplacesTheLastChunk) {
  FakeStream s(3, {"chunks 3", "end-bad"});
  auto receiver = s.spawn(4);
  ASSERT_TRUE(receiver);
  std::vector<ChunkItem> items;
  for (;;) {
    auto item = receiver->chunks().recv();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0]);
  EXPECT_TRUE(items[1]);
  ASSERT_FALSE(items[2]);
  EXPECT_EQ(items[2].error().message(), "invalid device stream end marker");
  auto joined = stream_receiver_join(std::move(*receiver));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), ErrorKind::Other);
  EXPECT_EQ(joined.error().message(), "wire end marker failed");
}

TEST(StreamReceiver, AConsumerThatClosesAFullChannelStopsTheThread) {
  FakeStream s(4, {"chunks 4", "end"});
  auto receiver = s.spawn(1);
  ASSERT_TRUE(receiver);
  // The thread has checked the second chunk once its wire bytes pass one frame;
  // it then waits on the full channel.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (receiver->wire_bytes() <= s.chunk_frame_bytes(s.cursor.offset) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto joined = stream_receiver_join(std::move(*receiver));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(joined.error().message(), "wire consumer stopped");
  // The helper channel was closed with the thread: the fake helper sees the end
  // of its input and leaves by itself.
  EXPECT_GE(s.child->wait_exit(10'000), 0);
}

bool kernel_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

TEST(StreamReceiver, TheStopFlagEndsAWaitingThread) {
  FakeStream s(4, {"sleep 60000"});
  auto receiver = s.spawn(4);
  ASSERT_TRUE(receiver);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(kernel_thread_named("ssh-frame-recei"));
  auto set = std::chrono::steady_clock::now();
  receiver->stop_flag()->store(true);
  auto item = receiver->chunks().recv_timeout(10s);
  auto took = std::chrono::steady_clock::now() - set;
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ((*item).error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ((*item).error().message(), "wire receive cancelled");
  EXPECT_LT(took, 1s);  // the poll period is 20 ms; the bound leaves room for a loaded machine
  auto joined = stream_receiver_join(std::move(*receiver));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "wire receive failed");
}

TEST(StreamReceiver, TheOperationFlagIsTestedBeforeTheStopFlag) {
  FakeStream s(4, {"sleep 60000"});
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto receiver = s.spawn(4, cancel);
  ASSERT_TRUE(receiver);
  receiver->stop_flag()->store(true);
  auto item = receiver->chunks().recv_timeout(10s);
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ((*item).error().message(), "SSH operation cancelled");
}

TEST(StreamReceiver, AShortChunkIsRefusedWhenDecoded) {
  FakeStream s(2, {"chunk-short 4096", "chunks 1", "end"});
  auto receiver = s.spawn(2);
  ASSERT_TRUE(receiver);
  auto item = receiver->chunks().recv();
  ASSERT_TRUE(item && *item);
  auto block = stream_chunk_decode(**item, s.cursor);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message(), "short device stream chunk");
}

// The chunk frame at `offset` as "raw" script text (hex), its payload changed
// by `mend` after encoding: offset, checksum flag, digest, zstd chunk.
std::string raw_chunk(uint64_t offset, const std::function<void(Bytes&)>& mend) {
  auto data = test::fake_pattern(offset, kReadLength);
  auto z = helper_protocol::transport_chunk_encode(helper_protocol::TransportCodec::Zstd, data, 1);
  EXPECT_TRUE(z);
  Bytes payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = uint8_t(offset >> (56 - 8 * i));
  payload.push_back(1);
  auto digest = sha256(data);
  payload.insert(payload.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), z->begin(), z->end());
  mend(payload);
  Bytes frame = {0, 1, 0x8a, 0, 0, 0, 0, uint8_t(kStreamId)};
  for (int s = 24; s >= 0; s -= 8) frame.push_back(uint8_t(payload.size() >> s));
  frame.insert(frame.end(), payload.begin(), payload.end());
  static const char* digits = "0123456789abcdef";
  std::string out = "raw ";
  for (uint8_t x : frame) out += {digits[x >> 4], digits[x & 15]};
  return out;
}

// A receiver that decodes: the good chunks come decoded and verified (their
// frame payload freed), and a bad second chunk of four is met at its own
// place with the error the calling thread would have found; a consumer that
// stops there takes nothing after it, and a drain of the same stream still
// discards it without a fault.
TEST(StreamReceiver, ADecodingReceiverReportsABadChunkAtItsPlace) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mend;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a digest that does not match", [](Bytes& p) { p[9] ^= 1; }, ErrorKind::InvalidData,
       "remote block SHA-256 mismatch"},
      {"a zstd body that does not decode", [](Bytes& p) { std::fill(p.begin() + 41 + 9, p.begin() + 41 + 13, 0xff); },
       ErrorKind::InvalidData, ""},
      {"a chunk with less data", [](Bytes& p) { p.resize(41 + 9); }, ErrorKind::InvalidData, ""},
  };
  const uint64_t base = request_of(4).read.offset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error the calling thread finds when it decodes the same frame.
    Bytes bad_payload;
    {
      auto text = raw_chunk(base + kReadLength, c.mend).substr(4 + 24);
      for (size_t i = 0; i + 1 < text.size(); i += 2)
        bad_payload.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    StreamCursor second = cursor_of(request_of(4));
    second.advance();
    auto expected = stream_chunk_decode(HelperFrame{FrameKind::StreamChunk, kStreamId, bad_payload}, second);
    ASSERT_FALSE(expected);
    // The frame itself passes the receiver's checks: only its decoding fails.
    EXPECT_NE(expected.error().message(), "invalid device stream offset or frame bound");
    if (*c.message) {
      EXPECT_EQ(expected.error().message(), c.message);
    }
    for (bool drain : {false, true}) {
      SCOPED_TRACE(drain ? "drained" : "read");
      const auto keep = [](Bytes&) {};
      FakeStream s(4, {"chunks 1", raw_chunk(base + kReadLength, c.mend), raw_chunk(base + 2 * kReadLength, keep),
                       raw_chunk(base + 3 * kReadLength, keep), "end", "expect 6", kCaps});
      auto receiver = stream_receiver_spawn(s.take(), s.cursor, 8, {}, nullptr, {}, 2);
      ASSERT_TRUE(receiver) << receiver.error().message();
      if (drain) {
        StreamState state;
        state.receiver.emplace(std::move(*receiver));
        state.cursor = s.cursor;
        ASSERT_TRUE(stream_drain(state, std::chrono::steady_clock::now() + 20s));
        EXPECT_FALSE(state.failed);
        expect_capabilities(*state.channel);
        continue;
      }
      StreamCursor consumer = s.cursor;
      auto item = receiver->chunks().recv();
      ASSERT_TRUE(item && *item);
      EXPECT_TRUE((**item).payload.empty());
      EXPECT_TRUE((**item).decoded);
      auto block = stream_chunk_take(**item, consumer);
      ASSERT_TRUE(block) << block.error().message();
      EXPECT_EQ(*block->data, test::fake_pattern(base, kReadLength));
      EXPECT_EQ(block->offset, base);
      consumer.advance();
      item = receiver->chunks().recv();
      ASSERT_TRUE(item && *item);
      block = stream_chunk_take(**item, consumer);
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error().kind(), expected.error().kind());
      EXPECT_EQ(block.error().message(), expected.error().message());
      // The consumer fails here and stops the thread; the thread may have
      // received the whole stream by then, so its result is either.
      (void)stream_receiver_join(std::move(*receiver));
    }
  }
}

TEST(StreamDrain, ThroughASilentThreadEndsAtTheDeadline) {
  FakeStream s(4, {"chunks 1", "sleep 60000"});
  StreamState state;
  auto receiver = s.spawn(4);
  ASSERT_TRUE(receiver);
  state.receiver.emplace(std::move(*receiver));
  state.cursor = s.cursor;
  auto deadline = std::chrono::steady_clock::now() + 300ms;
  auto r = stream_drain(state, deadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(r.error().message(), "stream drain timed out");
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(state.failed);
  EXPECT_FALSE(state.receiver);
  auto again = stream_drain(state, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Other);
  EXPECT_EQ(again.error().message(), "device stream failed; reconnect before reading");
}

TEST(StreamDrain, ThroughAThreadReturnsTheChannelAndCountsEveryChunk) {
  FakeStream s(4, {"chunks 4", "end", "expect 6", kCaps});
  StreamState state;
  state.wire_bytes = 1000;
  auto receiver = s.spawn(8);
  ASSERT_TRUE(receiver);
  auto first = receiver->chunks().recv();  // the consumer takes one chunk before the drain
  ASSERT_TRUE(first && *first);
  state.receiver.emplace(std::move(*receiver));
  state.cursor = s.cursor;
  ASSERT_TRUE(stream_drain(state, std::chrono::steady_clock::now() + 20s));
  uint64_t all = 0;
  for (uint64_t at = s.cursor.offset; at < s.cursor.end; at += kReadLength) all += s.chunk_frame_bytes(at);
  EXPECT_EQ(state.wire_bytes, 1000 + all);
  EXPECT_FALSE(state.receiver);
  EXPECT_FALSE(state.cursor);
  EXPECT_FALSE(state.failed);
  ASSERT_TRUE(state.channel);
  expect_capabilities(*state.channel);
}

TEST(StreamDrain, WithoutAThread) {
  StreamState idle;
  idle.wire_bytes = 5;
  ASSERT_TRUE(stream_drain(idle, std::chrono::steady_clock::now()));
  EXPECT_EQ(idle.wire_bytes, 5u);
  EXPECT_FALSE(idle.failed);

  StreamState closed;
  closed.cursor = StreamCursor{0, 1024, 512, 1, 0, 0, 0};
  auto r = stream_drain(closed, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotConnected);
  EXPECT_EQ(r.error().message(), "SSH channel closed");

  FakeStream s(3, {"chunks 3", "end", "expect 6", kCaps});
  StreamState state;
  state.cursor = s.cursor;
  state.channel = s.take();
  ASSERT_TRUE(stream_drain(state, std::chrono::steady_clock::now() + 20s));
  uint64_t all = 0;
  for (uint64_t at = s.cursor.offset; at < s.cursor.end; at += kReadLength) all += s.chunk_frame_bytes(at);
  EXPECT_EQ(state.wire_bytes, all);
  EXPECT_FALSE(state.cursor);
  expect_capabilities(*state.channel);

  FakeStream silent(3, {"chunks 1", "sleep 60000"});
  StreamState late;
  late.cursor = silent.cursor;
  late.channel = silent.take();
  auto timed = stream_drain(late, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "SSH operation timed out");
  EXPECT_TRUE(late.failed);
}

}  // namespace
}  // namespace morva::ssh
