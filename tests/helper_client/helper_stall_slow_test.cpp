// labels: root slow
// In real time: the real helper stopped with SIGSTOP for 7 seconds in the
// middle of a stream makes the receiver stall once (event 13 with a 1-second
// back-off, then event 12, retry 1 of 5) and report data again (event 14); the
// stream then completes byte for byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/sha256.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/stream_receiver.hpp"
#include "support/presented_helper_disk.hpp"
#include "support/process.hpp"

namespace morva::ssh {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t MiB = 1 << 20;

TEST(HelperStall, AStoppedHelperStallsOnceAndTheStreamCompletes) {
  MORVA_REQUIRE_ROOT();
  const uint64_t size = 128 * MiB;
  test::PresentedHelperDisk disk(size, 32);
  ASSERT_TRUE(disk.ok()) << disk.why();
  StreamDeviceRequest request{
      disk.read_request(0, static_cast<uint32_t>(4 * MiB), helper_protocol::TransportCodec::Raw, 0, true), size,
      std::nullopt};
  auto payload = stream_device_request_encode(request);
  ASSERT_TRUE(payload);
  const uint32_t id = 3;
  ASSERT_TRUE(helper_frame_send(disk.channel(), HelperFrame{FrameKind::StreamDeviceContinuous, id, *payload}));
  auto ack = helper_frame_receive(disk.channel(), {}, nullptr);
  ASSERT_TRUE(ack) << ack.error().message();
  ASSERT_TRUE(stream_ack_receive(*ack, id, request));

  auto [event_sender, events] = morva::channel<SshProgressEvent>();
  StreamCursor cursor{0, size, 4 * MiB, id, 0, 0, 1};
  auto receiver = stream_receiver_spawn(std::move(disk.helper().channel()), cursor, 2,
                                        ProgressEventSink(event_sender), nullptr);
  ASSERT_TRUE(receiver) << receiver.error().message();
  Sha256 hash;
  StreamCursor consumer = cursor;
  bool stopped = false;
  std::thread resume;
  while (!consumer.at_end()) {
    if (!stopped && consumer.offset == 8 * MiB) {
      // Let the socket and the chunk channel fill, then stop the helper and
      // resume it 7 seconds later while this side keeps reading.
      std::this_thread::sleep_for(500ms);
      ASSERT_EQ(::kill(disk.helper().pid(), SIGSTOP), 0);
      resume = std::thread([pid = disk.helper().pid()] {
        std::this_thread::sleep_for(7s);
        ::kill(pid, SIGCONT);
      });
      stopped = true;
    }
    auto item = receiver->chunks().recv();
    ASSERT_TRUE(item);
    ASSERT_TRUE(*item) << (*item).error().message();
    auto block = stream_chunk_decode(**item, consumer);
    ASSERT_TRUE(block) << block.error().message();
    hash.update(*block->data);
    consumer.advance();
  }
  resume.join();
  auto joined = stream_receiver_join(std::move(*receiver));
  ASSERT_TRUE(joined) << joined.error().message();
  auto sum = test::run_child({"sha256sum", disk.device()});
  EXPECT_EQ(sum.out.substr(0, 64), sha256_digest_hex(hash.finish()));

  std::vector<SshProgressEvent> seen;
  while (auto e = events.try_recv()) seen.push_back(std::move(*e));
  ASSERT_EQ(seen.size(), 3u);
  auto* backoff = std::get_if<progress::RetryBackoff>(&seen[0]);
  ASSERT_TRUE(backoff);
  EXPECT_EQ(backoff->delay_seconds, 1u);
  EXPECT_EQ(backoff->reason, kBackoffReasonStalledRead);
  EXPECT_EQ(backoff->attempt, 1);
  EXPECT_EQ(backoff->limit, 5);
  auto* retry = std::get_if<progress::ReadRetry>(&seen[1]);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->attempt, 1);
  EXPECT_EQ(retry->limit, 5);
  EXPECT_TRUE(std::holds_alternative<progress::Receive>(seen[2]));
}

}  // namespace
}  // namespace morva::ssh
