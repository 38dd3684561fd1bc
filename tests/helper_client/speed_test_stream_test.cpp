// labels: unit
// The speed-test stream and worker against the fake helper on a socketpair,
// with the clock injected: the time of the end frame decides Done or "speed
// test stream ended early"; a stream that never sends data ends after the
// stall retries with "timed out"; data after a stall resets the retry
// counter; frames that break the rules (id 4, 65,537 bytes, an empty data
// frame, an end frame with payload, a helper error) and readiness replies
// that are wrong; a partial frame kept across idle returns and the stop of a
// receive; Stop while the worker waits in a receive.
#include <gtest/gtest.h>

#include <thread>

#include "helper_client/speed_test_source.hpp"
#include "helper_client/speed_test_worker.hpp"
#include "support/fake_helper_script.hpp"
#include "support/helper_child_channel.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {

using namespace std::chrono_literals;
using test::HelperChild;
using test::TempDir;
using platform::ManualClock;

class InstantSleeper final : public Sleeper {
 public:
  explicit InstantSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

// The child's channel seen through a manual clock. While held, nothing is
// passed on and every wait moves the clock by its length (a helper that sends
// nothing costs no real time); afterwards bytes pass with real waits, and
// while a spread is set the clock moves evenly with the bytes delivered, so
// the last byte of the spread arrives exactly at its end.
class ClockedChannel final : public HelperChannel {
 public:
  ClockedChannel(HelperChannelPtr inner, platform::ManualClock& clock) : inner_(std::move(inner)), clock_(clock) {}

  void hold_until(SteadyTime t) { hold_until_ = t; }
  void hold_for_ever() { hold_until_ = SteadyTime::max(); }
  void spread(std::chrono::nanoseconds total, uint64_t bytes) {
    spread_base_ = clock_.steady_now();
    spread_total_ = total;
    spread_bytes_ = bytes;
    delivered_ = 0;
  }

  Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) override {
    if (clock_.steady_now() < hold_until_) {
      clock_.advance(wait);
      return ChannelRead{};
    }
    auto got = inner_->read_some(out, wait);
    if (got && got->bytes > 0 && spread_bytes_ > 0) {
      delivered_ = std::min(spread_bytes_, delivered_ + got->bytes);
      auto target = spread_base_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                       static_cast<__int128>(spread_total_.count()) * delivered_ / spread_bytes_));
      auto now = clock_.steady_now();
      if (target > now) clock_.advance(target - now);
    }
    return got;
  }
  Result<std::optional<size_t>> write_some(std::span<const uint8_t> data, std::chrono::milliseconds wait) override {
    return inner_->write_some(data, wait);
  }
  Status end_write() override { return inner_->end_write(); }
  void close() override { inner_->close(); }
  void wake() override { inner_->wake(); }

 private:
  HelperChannelPtr inner_;
  platform::ManualClock& clock_;
  SteadyTime hold_until_{};
  SteadyTime spread_base_{};
  std::chrono::nanoseconds spread_total_{0};
  uint64_t spread_bytes_ = 0;
  uint64_t delivered_ = 0;
};

const std::vector<std::string> kStart = {"expect 7", "reply 0x86 "};

std::vector<std::string> script(std::vector<std::string> tail) {
  std::vector<std::string> lines = kStart;
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

// One fake helper, a manual clock and the events, with an opener that runs the
// start exchange on the child's channel and adopts it.
struct FakeRun {
  explicit FakeRun(const std::vector<std::string>& lines)
      : child({test::fake_helper_path()}, test::fake_helper_env(dir.path(), lines)) {
    auto [tx, rx] = channel<SshProgressEvent>();
    events = ProgressEventSink(tx);
    event_rx.emplace(std::move(rx));
    timing.frames.clock = &clock;
    timing.frames.sleeper = &sleeper;
  }

  SpeedTestOpener opener(std::function<void(ClockedChannel&)> after_start = {}) {
    return [this, after_start](const SshSession&, uint8_t seconds, CancelFlag cancel) -> Result<SpeedTestSource> {
      auto wrapped = std::make_unique<ClockedChannel>(std::move(child.channel()), clock);
      MORVA_TRY(speed_test_channel_start(*wrapped, seconds, cancel, events, timing));
      if (after_start) after_start(*wrapped);
      return speed_test_source_adopt(std::move(wrapped), seconds, cancel, timing, events);
    };
  }

  // Runs the worker on this thread and returns its updates.
  std::vector<SpeedTestUpdate> run_worker(uint8_t duration_index, SpeedTestOpener open) {
    auto [tx, rx] = channel<SpeedTestUpdate>();
    SpeedTestWorkerInputs in{tx,
                             std::make_shared<std::atomic<bool>>(false),
                             SshSession{},
                             duration_index,
                             std::make_shared<SpeedTestInterruptSlot>(),
                             timing,
                             std::move(open)};
    start_time = clock.steady_now();
    speed_test_worker(std::move(in));
    std::vector<SpeedTestUpdate> out;
    while (auto u = rx.try_recv()) out.push_back(std::move(*u));
    return out;
  }

  std::vector<SshProgressEvent> take_events() {
    std::vector<SshProgressEvent> out;
    while (auto e = event_rx->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  TempDir dir;
  HelperChild child;
  platform::ManualClock clock;
  InstantSleeper sleeper{clock};
  SpeedTestTiming timing;
  ProgressEventSink events;
  std::optional<Receiver<SshProgressEvent>> event_rx;
  SteadyTime start_time{};
};

std::vector<std::string> data_frames(int count, int bytes) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("frame 0x87 " + std::to_string(bytes));
  return lines;
}

std::vector<const speed_update::Sample*> samples(const std::vector<SpeedTestUpdate>& updates) {
  std::vector<const speed_update::Sample*> out;
  for (const auto& u : updates)
    if (auto* s = std::get_if<speed_update::Sample>(&u)) out.push_back(s);
  return out;
}

TEST(SpeedTestWorker, AnEndFrameAt4Point8SecondsIsDoneAndAt4Point7EndedEarly) {
  for (auto [end_at, done] : {std::pair{4800ms, true}, std::pair{4700ms, false}}) {
    SCOPED_TRACE(end_at.count());
    const int frames = 48, bytes = 1000;
    auto lines = script(data_frames(frames, bytes));
    lines.push_back("reply 0x88 ");
    FakeRun run(lines);
    ASSERT_TRUE(run.child.started()) << run.child.error();
    auto updates = run.run_worker(
        0, run.opener([&](ClockedChannel& c) { c.spread(end_at, uint64_t{frames} * (bytes + 12) + 12); }));
    ASSERT_FALSE(updates.empty());
    if (done) {
      EXPECT_TRUE(std::holds_alternative<speed_update::Done>(updates.back()));
    } else {
      auto* failed = std::get_if<speed_update::Failed>(&updates.back());
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->text, "speed test stream ended early");
    }
    // The updates of the adds: the first at 0.5 s or later, then at least
    // 0.5 s apart; the finished window adds one more at the end.
    auto s = samples(updates);
    ASSERT_GE(s.size(), 3u);
    EXPECT_GE(s.front()->current.time, 500ms);
    for (size_t i = 1; i + 1 < s.size(); ++i) EXPECT_GE(s[i]->current.time - s[i - 1]->current.time, 500ms);
    EXPECT_EQ(s.back()->current.time, end_at);
    EXPECT_GT(s.back()->current.rate, 0.0);
    EXPECT_EQ(s.back()->history.back(), s.back()->current);
  }
}

TEST(SpeedTestWorker, AStreamWithoutDataEndsAfterTheStallRetriesWithTimedOut) {
  FakeRun run(script({"wait-eof"}));
  ASSERT_TRUE(run.child.started()) << run.child.error();
  auto updates = run.run_worker(0, run.opener([](ClockedChannel& c) { c.hold_for_ever(); }));
  ASSERT_FALSE(updates.empty());
  auto* failed = std::get_if<speed_update::Failed>(&updates.back());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "timed out");
  for (const auto& u : updates) EXPECT_FALSE(std::holds_alternative<speed_update::Done>(u));
  // Zero rates were shown while it waited.
  auto s = samples(updates);
  ASSERT_FALSE(s.empty());
  EXPECT_DOUBLE_EQ(s.front()->current.rate, 0.0);

  std::vector<uint64_t> delays;
  std::vector<int> retries;
  for (const auto& e : run.take_events()) {
    if (auto* b = std::get_if<progress::RetryBackoff>(&e)) {
      delays.push_back(b->delay_seconds);
      EXPECT_EQ(b->reason, kBackoffReasonStalledRead);
    }
    if (auto* r = std::get_if<progress::ReadRetry>(&e)) {
      retries.push_back(r->attempt);
      EXPECT_EQ(r->limit, 5);
    }
  }
  EXPECT_EQ(delays, (std::vector<uint64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(retries, (std::vector<int>{1, 2, 3, 4, 5}));
  // Six stalls of 5 s and the back-offs between them.
  EXPECT_GE(run.clock.steady_now() - run.start_time, 61s);
}

TEST(SpeedTestWorker, DataAfterAStallResetsTheRetryCounter) {
  auto lines = script(data_frames(4, 65'536));
  lines.push_back("reply 0x88 ");
  FakeRun run(lines);
  ASSERT_TRUE(run.child.started()) << run.child.error();
  auto updates =
      run.run_worker(0, run.opener([&](ClockedChannel& c) { c.hold_until(run.clock.steady_now() + 5500ms); }));
  ASSERT_FALSE(updates.empty());
  // One stall (retry 1 with a 1 s back-off), then the data: the clock stands
  // past the duration, so the test is done once data was seen.
  EXPECT_TRUE(std::holds_alternative<speed_update::Done>(updates.back()));
  std::vector<uint8_t> kinds;
  for (const auto& e : run.take_events()) kinds.push_back(ssh_progress_event_kind(e));
  EXPECT_EQ(kinds, (std::vector<uint8_t>{13, 12, 14}));
}

struct BadStreamRow {
  std::vector<std::string> tail;
  ErrorKind kind;
  std::string message;
  std::string shown;  // the worker's failure text
};

TEST(SpeedTestSource, FramesThatBreakTheRulesEndTheTest) {
  const BadStreamRow table[] = {
      {{"reply-id 1 0x87 abc"}, ErrorKind::InvalidData, "invalid speed-test frame id", "invalid data"},
      {{"header 0x87 65537"}, ErrorKind::InvalidData, "incremental frame payload exceeds size limit", "invalid data"},
      {{"frame 0x87 0"}, ErrorKind::InvalidData, "invalid speed-test data frame", "invalid data"},
      {{"reply 0x88 x"}, ErrorKind::InvalidData, "invalid speed-test data frame", "invalid data"},
      {{"reply 0x86 "}, ErrorKind::InvalidData, "invalid speed-test data frame", "invalid data"},
      {{"reply 0xff {\"code\":\"error\",\"message\":\"no\"}"},
       ErrorKind::Other,
       "remote speed test failed",
       "other error"},
      {{"raw 00028700000000030000000141"},
       ErrorKind::InvalidData,
       "unsupported SSH helper protocol version",
       "invalid data"},
      {{"exit 0"}, ErrorKind::UnexpectedEof, "speed-test stream closed mid-frame", "unexpected end of file"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.tail.front());
    {  // The read's own error.
      auto lines = script({"frame 0x87 65536"});
      lines.insert(lines.end(), row.tail.begin(), row.tail.end());
      lines.push_back("wait-eof");
      FakeRun run(lines);
      ASSERT_TRUE(run.child.started()) << run.child.error();
      auto source = run.opener()(SshSession{}, 5, std::make_shared<std::atomic<bool>>(false));
      ASSERT_TRUE(source) << source.error().message();
      std::vector<uint8_t> buf(40'000);
      auto first = speed_test_source_read(*source, buf);  // a good frame first, served in two reads
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(*first, 40'000u);
      auto second = speed_test_source_read(*source, buf);
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, 65'536u - 40'000u);
      auto bad = speed_test_source_read(*source, buf);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().kind(), row.kind);
      EXPECT_EQ(bad.error().message(), row.message);
      speed_test_source_close(*source);
    }
    {  // What the worker shows.
      auto lines = script(row.tail);
      lines.push_back("wait-eof");
      FakeRun run(lines);
      ASSERT_TRUE(run.child.started()) << run.child.error();
      auto updates = run.run_worker(0, run.opener());
      ASSERT_FALSE(updates.empty());
      auto* failed = std::get_if<speed_update::Failed>(&updates.back());
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->text, row.shown);
    }
  }
}

TEST(SpeedTestSource, TheReceiveKeepsAPartialFrameAcrossIdleReturns) {
  TempDir dir;
  HelperChild child({test::fake_helper_path()},
                    test::fake_helper_env(dir.path(), {"expect 7", "reply 0x86 ", "header 0x87 5", "sleep 300",
                                                       "text hel", "sleep 300", "text lo", "reply 0x88 ", "wait-eof"}));
  ASSERT_TRUE(child.started()) << child.error();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(speed_test_channel_start(*child.channel(), 5, cancel, {}));
  auto source = speed_test_source_adopt(std::move(child.channel()), 5, cancel);
  std::vector<helper_protocol::HelperFrame> frames;
  for (int i = 0; i < 200 && frames.size() < 2; ++i) {
    bool arrived = false;
    auto frame = speed_test_stream_receive(source, arrived);
    if (!frame) {
      ASSERT_EQ(frame.error().kind(), ErrorKind::WouldBlock) << frame.error().message();
      EXPECT_EQ(frame.error().message(), "speed-test stream idle");
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, FrameKind::SpeedTestData);
  EXPECT_EQ(frames[0].id, 3u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "hello");
  EXPECT_EQ(frames[1].kind, FrameKind::SpeedTestEnd);
  EXPECT_TRUE(frames[1].payload.empty());
  // A set read-cancel flag ends the next receive as a stop.
  cancel->store(true);
  bool arrived = false;
  auto stopped = speed_test_stream_receive(source, arrived);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(stopped.error().message(), "speed test stopped");
  // The read reports a cancelled read as kind other.
  std::vector<uint8_t> buf(16);
  auto read = speed_test_source_read(source, buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Other);
  EXPECT_EQ(read.error().message(), "SSH read cancelled");
  speed_test_source_close(source);
}

TEST(SpeedTestSource, TheReadinessReplyMustBeAnEmptyStartWithIdThree) {
  const std::pair<std::string, std::string> table[] = {
      {"reply 0x86 x", "invalid speed-test readiness response"},
      {"reply-id 1 0x86 ", "invalid speed-test readiness response"},
      {"reply 0x87 x", "invalid speed-test readiness response"},
      {"reply 0xff {\"code\":\"error\",\"message\":\"busy\"}", "remote helper error: busy"},
  };
  for (const auto& [reply, message] : table) {
    SCOPED_TRACE(reply);
    TempDir dir;
    HelperChild child({test::fake_helper_path()}, test::fake_helper_env(dir.path(), {"expect 7", reply, "wait-eof"}));
    ASSERT_TRUE(child.started()) << child.error();
    auto started = speed_test_channel_start(*child.channel(), 10, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), message);
  }
  {  // The request carries the duration.
    TempDir dir;
    HelperChild child({test::fake_helper_path()},
                      test::fake_helper_env(
                          dir.path(), {"expect 7", "save " + (dir / "request").string(), "reply 0x86 ", "wait-eof"}));
    ASSERT_TRUE(child.started()) << child.error();
    auto started = speed_test_channel_start(*child.channel(), 30, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(started) << started.error().message();
    (void)child.wait_exit();
    EXPECT_EQ(test::read_file(dir / "request"), "{\"duration_seconds\":30}");
  }
}

TEST(SpeedTestWorker, StopWhileTheWorkerWaitsEndsItStopped) {
  FakeRun run(script({"wait-eof"}));
  ASSERT_TRUE(run.child.started()) << run.child.error();
  SpeedTestTiming real;  // the real clock: the worker waits in receives
  auto opener = [&](const SshSession&, uint8_t seconds, CancelFlag cancel) -> Result<SpeedTestSource> {
    MORVA_TRY(speed_test_channel_start(*run.child.channel(), seconds, cancel, run.events, real));
    return speed_test_source_adopt(std::move(run.child.channel()), seconds, cancel, real, run.events);
  };
  auto started = speed_test_start(SshSession{}, 2, real, opener);
  ASSERT_TRUE(started) << started.error().message();
  // A zero-rate sample shows the worker is in its loop, waiting for data.
  auto first = started->updates.recv_timeout(30s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<speed_update::Sample>(*first));

  SpeedTestPanel panel;
  panel.state = SpeedTestPanelState::Running;
  panel.rate = 0.0;
  panel.handle.emplace(std::move(started->handle));
  std::vector<std::pair<std::string, std::string>> log;
  speed_test_stop(panel, [&](std::string_view c, std::string_view m) { log.emplace_back(c, m); });
  EXPECT_FALSE(panel.handle);
  EXPECT_EQ(panel.state, SpeedTestPanelState::Stopped);
  EXPECT_FALSE(panel.rate);  // a zero rate is not kept
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "Network speed");
  EXPECT_EQ(log[0].second, "Network speed test stopped.");

  std::optional<SpeedTestUpdate> last;
  while (auto u = started->updates.try_recv()) last = std::move(*u);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<speed_update::Stopped>(*last));
  // The interrupt ended the receive, not a stall.
  for (const auto& e : run.take_events()) EXPECT_NE(ssh_progress_event_kind(e), 12);

  // A positive rate stays shown after a stop; no handle is needed.
  SpeedTestPanel idle;
  idle.rate = 5.0;
  speed_test_stop(idle, {});
  EXPECT_EQ(idle.rate, 5.0);
  EXPECT_EQ(idle.state, SpeedTestPanelState::Stopped);
}

TEST(SpeedTestWorker, ACancelFlagSetBeforeTheStartSendsStoppedWithoutOpening) {
  auto [tx, rx] = channel<SpeedTestUpdate>();
  bool opened = false;
  SpeedTestWorkerInputs in{tx,
                           std::make_shared<std::atomic<bool>>(true),
                           SshSession{},
                           0,
                           std::make_shared<SpeedTestInterruptSlot>(),
                           {},
                           [&](const SshSession&, uint8_t, CancelFlag) -> Result<SpeedTestSource> {
                             opened = true;
                             return fail(ErrorKind::Other, "not expected");
                           }};
  speed_test_worker(std::move(in));
  EXPECT_FALSE(opened);
  auto u = rx.try_recv();
  ASSERT_TRUE(u);
  EXPECT_TRUE(std::holds_alternative<speed_update::Stopped>(*u));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace morva::ssh
