// labels: unit
// The client's frame exchanges over a scripted channel on a manual clock: the
// decoder's check order, the send, the receive limits tested on the header,
// the stall sequence with its back-offs and events, text in place of frames,
// reply acceptance and the stream frame checks.
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_launch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace morva::ssh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Builds the 12 header bytes, highest byte first: version (2), kind, flags, id (4), length (4).
// Kind 0x86 with id 7 and length 0 gives 00 01 86 00 00 00 00 07 00 00 00 00. The length is a free
// argument, so a test can announce a payload that it never delivers.
Bytes header_bytes(uint8_t kind, uint32_t id, uint32_t length, uint8_t flags = 0, uint16_t version = 1) {
  return Bytes{static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), kind, flags,
               static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id), static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Takes the length from the payload itself, so the header and the bytes behind it agree, unlike a
// bare header_bytes call.
Bytes frame_bytes(uint8_t kind, uint32_t id, const std::string& payload) {
  Bytes b = header_bytes(kind, id, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes be64(uint64_t v) {
  Bytes b;
  // The shift counter has to be signed: it leaves the loop at -8, where an unsigned one would wrap
  // round and go on.
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}

// Sleeping moves the manual clock and returns at once, so back-offs of many seconds take no real
// time yet show up in the measured durations.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

// A channel whose bytes become readable at given clock times; a read that
// finds nothing moves the clock by its wait (time passes while it waits).
class ScriptedChannel final : public HelperChannel {
 public:
  explicit ScriptedChannel(platform::ManualClock& clock) : clock_(clock) {}

  // `bytes` arrive once the clock reaches `at`.
  void arrive(std::chrono::nanoseconds at, const Bytes& bytes) { pending_.push_back({at, bytes}); }
  // Time zero has passed on any reading of the clock, so these bytes are due at the next read.
  // Arrivals are served in the order they were queued, so a test must queue them by rising time.
  void arrive_now(const Bytes& bytes) { arrive(0ns, bytes); }
  // Zero bytes arrive forever in pieces of at most `piece` (a large payload).
  void endless_zeros() { endless_ = true; }
  // Text keeps arriving: `piece` bytes per read, the clock moving `step` per read.
  void endless_text(std::string piece, std::chrono::nanoseconds step) {
    text_piece_ = std::move(piece);
    text_step_ = step;
  }
  // The end is reported once the queue is empty, and not while an endless source is switched on.
  void end_after_pending() { end_ = true; }

  // Sources are tried in a fixed order: queued bytes that are due, endless text, endless zeros,
  // the end, and last an empty wait. A test can thus queue a real header and let an endless source
  // supply the payload after it.
  Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) override {
    max_wait_ = std::max(max_wait_, wait);
    // Calls are counted even when they bring nothing, so a count of zero proves that the channel
    // was not touched.
    ++reads_;
    auto now = clock_.steady_now().time_since_epoch();
    // Just the front entry is looked at; one behind it that is already due still waits for the
    // front to go.
    if (!pending_.empty() && pending_.front().at <= now) {
      auto& front = pending_.front();
      // A read gives at most one entry's bytes, even if the next is due too. What does not fit in
      // the buffer stays at the front, so a caller has to cope with short reads.
      size_t n = std::min(out.size(), front.bytes.size());
      std::copy_n(front.bytes.begin(), n, out.begin());
      front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<long>(n));
      if (front.bytes.empty()) pending_.pop_front();
      consumed_ += n;
      return ChannelRead{n, false};
    }
    if (!text_piece_.empty()) {
      size_t n = std::min(out.size(), text_piece_.size());
      std::copy_n(text_piece_.begin(), n, out.begin());
      clock_.advance(text_step_);
      consumed_ += n;
      return ChannelRead{n, false};
    }
    if (endless_) {
      std::fill(out.begin(), out.end(), 0);
      consumed_ += out.size();
      return ChannelRead{out.size(), false};
    }
    if (pending_.empty() && end_) return ChannelRead{0, true};
    // A wait of zero still costs 1 ms. Otherwise a caller that polls without waiting would never
    // reach its deadline on the manual clock and would loop forever.
    clock_.advance(wait.count() > 0 ? std::chrono::nanoseconds(wait) : 1ms);
    return ChannelRead{};
  }
  // Three outcomes are scripted: an empty optional for no room within the wait, a present zero for
  // a write that took nothing, and a short write.
  Result<std::optional<size_t>> write_some(std::span<const uint8_t> data, std::chrono::milliseconds wait) override {
    if (no_room_) {
      clock_.advance(wait.count() > 0 ? std::chrono::nanoseconds(wait) : 1ms);
      return std::optional<size_t>{};
    }
    if (accept_zero_) return std::optional<size_t>(0);
    // With the piece size of 5 a 14-byte frame goes out as 5, 5 and 4 bytes, so the sender has to
    // continue after partial writes.
    size_t n = std::min<size_t>(data.size(), write_piece_);
    written_.insert(written_.end(), data.begin(), data.begin() + static_cast<long>(n));
    return std::optional<size_t>(n);
  }
  Status end_write() override { return {}; }
  void close() override {}
  void wake() override {}

  // The longest wait a caller has asked for. It bounds how long a set cancel flag could go unseen
  // during one read.
  std::chrono::milliseconds max_wait_{0};
  size_t reads_ = 0;
  // Bytes handed out so far, which shows where a receive stopped: 12 means the header and nothing
  // after it.
  size_t consumed_ = 0;
  Bytes written_;
  bool no_room_ = false;
  bool accept_zero_ = false;
  size_t write_piece_ = 5;

 private:
  struct Pending {
    std::chrono::nanoseconds at;
    Bytes bytes;
  };
  platform::ManualClock& clock_;
  std::deque<Pending> pending_;
  bool endless_ = false;
  bool end_ = false;
  std::string text_piece_;
  std::chrono::nanoseconds text_step_{0};
};

// A manual clock with the parts that run on it. The clock is declared first because the sleeper
// and the channel keep references to it. The timing points at this object's own clock and sleeper,
// so a copied Rig would still use those of the first one.
struct Rig {
  platform::ManualClock clock;
  ManualSleeper sleeper{clock};
  ScriptedChannel channel{clock};
  std::pair<Sender<SshProgressEvent>, Receiver<SshProgressEvent>> events = channel_pair();
  ProgressEventSink sink{events.first};
  FrameTiming timing;

  Rig() {
    timing.clock = &clock;
    timing.sleeper = &sleeper;
  }
  // Static because it runs as a member initializer, before the object is complete.
  static std::pair<Sender<SshProgressEvent>, Receiver<SshProgressEvent>> channel_pair() {
    return morva::channel<SshProgressEvent>();
  }
  // Empties the queue without waiting, so a second call returns just the events sent since the
  // first.
  std::vector<SshProgressEvent> drained() {
    std::vector<SshProgressEvent> out;
    while (auto e = events.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::chrono::nanoseconds elapsed() const { return clock.steady_now().time_since_epoch(); }
};

// Turns events into one comparable line: the kind number, then the delay for a back-off or
// attempt/limit for a retry. A first stall reads as 13(1s) 12(1/5).
std::string kinds_of(const std::vector<SshProgressEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    out += std::to_string(ssh_progress_event_kind(e));
    if (auto* b = std::get_if<progress::RetryBackoff>(&e)) out += "(" + std::to_string(b->delay_seconds) + "s)";
    if (auto* r = std::get_if<progress::ReadRetry>(&e))
      out += "(" + std::to_string(r->attempt) + "/" + std::to_string(r->limit) + ")";
  }
  return out;
}

// Several rows carry two faults at once, and the message shows which check came first: version
// before flags, flags before kind, length before kind. A reordered decoder would still refuse
// these headers, but with another message.
TEST(HelperFrameDecode, ChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    const char* message;  // nullptr: accepted
  };
  // One byte above the largest accepted payload of 16,842,804 bytes, the value that the receive
  // test below takes as valid.
  Bytes over = header_bytes(0x86, 1, 16'842'805);
  Bytes flags_unknown = header_bytes(0x0a, 1, 0, 1);
  Bytes version_flags = header_bytes(0x86, 1, 0, 1, 2);
  const Case cases[] = {
      {"empty frame of kind 0x86", header_bytes(0x86, 7, 0), ErrorKind::Other, nullptr},
      {"kind 0x0a", header_bytes(0x0a, 7, 0), ErrorKind::InvalidData, "unknown SSH helper frame kind"},
      {"kind 0x00", header_bytes(0x00, 7, 0), ErrorKind::InvalidData, "unknown SSH helper frame kind"},
      {"kind 0x8c", header_bytes(0x8c, 7, 0), ErrorKind::InvalidData, "unknown SSH helper frame kind"},
      {"flags 1 on a known kind", header_bytes(0x86, 7, 0, 1), ErrorKind::InvalidData, "nonzero reserved frame flags"},
      {"flags 1 on an unknown kind", flags_unknown, ErrorKind::InvalidData, "nonzero reserved frame flags"},
      {"version before flags", version_flags, ErrorKind::InvalidData, "unsupported SSH helper protocol version"},
      {"length before kind", header_bytes(0x0a, 7, 16'842'805), ErrorKind::InvalidData,
       "SSH helper frame exceeds limit"},
      {"length above the limit", over, ErrorKind::InvalidData, "SSH helper frame exceeds limit"},
      {"11 bytes", Bytes(11, 0), ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"payload missing", header_bytes(0x86, 7, 3), ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto f = helper_frame_decode(c.bytes);
    // The accepted row is compared in full; its kind byte 0x86 stands for SpeedTestStarted.
    if (!c.message) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().message();
      EXPECT_EQ(f->kind, FrameKind::SpeedTestStarted);
      EXPECT_EQ(f->id, 7u);
      EXPECT_TRUE(f->payload.empty());
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().kind(), c.kind) << c.name;
      EXPECT_EQ(f.error().message(), c.message) << c.name;
    }
  }
  // The header says 2 bytes and 3 follow. The decoder stops at the announced length, so the z is
  // left out of the payload and is no error.
  Bytes trailing = frame_bytes(0x85, 3, "ab");
  trailing.push_back('z');
  auto f = helper_frame_decode(trailing);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, (Bytes{'a', 'b'}));
}

TEST(HelperFrameSend, OneBufferUnderTheDeadline) {
  Rig rig;
  HelperFrame frame{FrameKind::Capabilities, 0x01020304, {'x', 'y'}};
  ASSERT_TRUE(helper_frame_send(rig.channel, frame, rig.timing));
  // The 12 header bytes and the payload arrive whole and in order although the channel took them
  // in pieces of five.
  EXPECT_EQ(rig.channel.written_, (Bytes{0, 1, 6, 0, 1, 2, 3, 4, 0, 0, 0, 2, 'x', 'y'}));

  HelperFrame big{FrameKind::ReadDevice, 1, Bytes(16'842'805)};
  auto refused = helper_frame_send(rig.channel, big, rig.timing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "SSH helper frame exceeds limit");
  // Still the 14 bytes of the first frame: an oversized frame is refused before a single byte goes
  // out, so the peer never sees half of it.
  EXPECT_EQ(rig.channel.written_.size(), 14u);

  // With no room at all the send ends at its 5-second deadline. The 100 ms above it allow for the
  // last wait running past the limit.
  rig.channel.no_room_ = true;
  auto start = rig.elapsed();
  auto late = helper_frame_send(rig.channel, frame, rig.timing);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(late.error().message(), "SSH operation timed out");
  EXPECT_GE(rig.elapsed() - start, 5s);
  EXPECT_LT(rig.elapsed() - start, 5s + 100ms);

  rig.channel.no_room_ = false;
  // A write that takes zero bytes is an error of its own and does not count as a lack of room,
  // which would be tried again until the deadline.
  rig.channel.accept_zero_ = true;
  auto zero = helper_frame_send(rig.channel, frame, rig.timing);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::WriteZero);
}

TEST(HelperFrameReceive, TheLimitIsTestedOnTheHeader) {
  {
    Rig rig;
    // Exactly the limit, so the payload is read to its end; the zeros below supply it without a
    // prepared buffer.
    rig.channel.arrive_now(header_bytes(0x83, 1, 16'842'804));
    rig.channel.endless_zeros();
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->payload.size(), 16'842'804u);
  }
  {
    Rig rig;
    rig.channel.arrive_now(header_bytes(0x83, 1, 16'842'805));
    rig.channel.endless_zeros();
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(f.error().message(), "helper response exceeds frame limit");
    EXPECT_EQ(rig.channel.consumed_, 12u);  // nothing read after the header
  }
  {
    Rig rig;  // bad flags are reported once the whole frame is read
    Bytes b = header_bytes(0x85, 1, 2, 1);
    b.push_back('{');
    b.push_back('}');
    rig.channel.arrive_now(b);
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "nonzero reserved frame flags");
  }
  {
    Rig rig;
    // The payload is counted apart from the header: 4 of the 100 announced bytes come before the
    // end, so the message says 4 of 100 and not 16 of 112.
    rig.channel.arrive_now(header_bytes(0x85, 1, 100));
    rig.channel.arrive_now(Bytes(4, 'x'));
    rig.channel.end_after_pending();
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(f.error().message(), "SSH frame closed after 4 of 100 bytes");
  }
}

TEST(HelperFrameReceive, ASilentPeerGivesSixStallsAndTheBackOffs) {
  Rig rig;
  auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(f.error().message(), "SSH read stalled for 5s; exhausted 5 retries after 0 of 12 frame bytes");
  // The first five stalls are each followed by a back-off (13) and a retry (12). The sixth finds
  // the retries used up and ends the receive, hence no sixth pair.
  EXPECT_EQ(kinds_of(rig.drained()),
            "13(1s) 12(1/5) 13(2s) 12(2/5) 13(4s) 12(3/5) 13(8s) 12(4/5) 13(16s) 12(5/5)");
  // Six 5-second stalls and 31 seconds of back-off.
  EXPECT_GE(rig.elapsed(), 61s);
  // The slack covers the polling: the clock moves in steps of one wait, so a stall can be noticed
  // slightly after its 5 seconds.
  EXPECT_LT(rig.elapsed(), 61s + 200ms);
  // Waits stay at 20 ms or less even in a 5-second stall, because a blocked read cannot look at
  // the cancel flag.
  EXPECT_LE(rig.channel.max_wait_, 20ms);
}

TEST(HelperFrameReceive, AByteAfterThreeStallsResetsTheCounter) {
  Rig rig;
  // Three stalls with back-offs 1, 2 and 4 s end at 22 s; the byte comes at 23 s.
  rig.channel.arrive(23s, Bytes{0x00});
  auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "SSH read stalled for 5s; exhausted 5 retries after 1 of 12 frame bytes");
  // The byte at 23 s falls in the fourth wait, from 22 to 27 s. It brings event 14, and the next
  // stall counts from 1/5 with a 1-second delay again, so five fresh retries follow.
  EXPECT_EQ(kinds_of(rig.drained()),
            "13(1s) 12(1/5) 13(2s) 12(2/5) 13(4s) 12(3/5) 14 "
            "13(1s) 12(1/5) 13(2s) 12(2/5) 13(4s) 12(3/5) 13(8s) 12(4/5) 13(16s) 12(5/5)");
}

TEST(HelperFrameReceive, HeaderAndPayloadStallsAreCountedApart) {
  Rig rig;
  rig.channel.arrive_now(header_bytes(0x85, 1, 2));
  // The stall is declared at 5 s and its 1-second back-off ends at 6 s, so the next read finds
  // both bytes. That gives one back-off, one retry and one recovery.
  rig.channel.arrive(6s, Bytes{'{', '}'});  // one stall in the payload
  auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(kinds_of(rig.drained()), "13(1s) 12(1/5) 14");
}

TEST(HelperFrameReceive, APresetCancelFlagWinsOverAWaitingFrame) {
  Rig rig;
  rig.channel.arrive_now(frame_bytes(0x85, 1, "{}"));
  std::atomic<bool> cancel{true};
  auto f = helper_frame_receive(rig.channel, rig.sink, &cancel, rig.timing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(f.error().message(), "SSH receive cancelled");
  EXPECT_TRUE(f.error().has_payload<ReceiveCancelled>());
  // The flag is tested before the channel is read, so the waiting frame stays unread.
  EXPECT_EQ(rig.channel.reads_, 0u);

  std::atomic<bool> stop{true};
  StreamCursor cursor{0, 1024, 512, 1, 0, 0, 0};
  // Both flags are set here and the cancel flag is tested first, so its message wins. This error
  // carries no ReceiveCancelled payload, unlike the one from helper_frame_receive above.
  auto c = stream_chunk_receive(&cancel, &stop, rig.channel, cursor, rig.sink, rig.timing);
  EXPECT_EQ(c.error().message(), "SSH operation cancelled");
  EXPECT_FALSE(c.error().has_payload<ReceiveCancelled>());
  // With the cancel flag cleared the stop flag alone ends the receive, under a different message,
  // so the two causes can be told apart.
  cancel = false;
  c = stream_chunk_receive(&cancel, &stop, rig.channel, cursor, rig.sink, rig.timing);
  EXPECT_EQ(c.error().message(), "wire receive cancelled");
  EXPECT_EQ(rig.channel.reads_, 0u);
}

TEST(HelperFrameReceive, ACancelFlagIsSeenWithinOnePollPeriod) {
  Rig rig;
  std::atomic<bool> cancel{false};
  // The flag is set 3 s into the wait; the read notices it at the next poll.
  rig.channel.arrive(100s, Bytes{0});
  {
    ReceiveGuard guard;
    guard.cancel = &cancel;
    Bytes buf(12);
    // Set the flag from inside the wait: the clock passes 3 s after ~150 reads.
    struct Watch final : HelperChannel {
      // Reads pass through to the scripted channel; the wrapper exists to set the flag in the
      // middle of a receive without a second thread.
      ScriptedChannel& inner;
      platform::ManualClock& clock;
      std::atomic<bool>& flag;
      SteadyTime set_at{};
      Watch(ScriptedChannel& i, platform::ManualClock& c, std::atomic<bool>& f) : inner(i), clock(c), flag(f) {}
      Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) override {
        auto r = inner.read_some(out, wait);
        // The test for an unset flag keeps set_at at the first moment past 3 s; a later read must
        // not move it, or the delay measured below would shrink.
        if (!flag && clock.steady_now().time_since_epoch() >= 3s) {
          flag = true;
          set_at = clock.steady_now();
        }
        return r;
      }
      Result<std::optional<size_t>> write_some(std::span<const uint8_t> d, std::chrono::milliseconds w) override {
        return inner.write_some(d, w);
      }
      Status end_write() override { return {}; }
      void close() override {}
      void wake() override {}
    } watch(rig.channel, rig.clock, cancel);
    auto r = stalled_read_exact(watch, buf, rig.sink, guard, rig.timing);
    EXPECT_EQ(r.error().message(), "SSH receive cancelled");
    // At most one more poll of 20 ms may pass between setting the flag and the return.
    EXPECT_LE(rig.clock.steady_now() - watch.set_at, 20ms);
  }
}

TEST(HelperFrameReceive, ReceiveUntilPollsTheChannelBeforeTheDeadline) {
  Rig rig;
  rig.clock.advance(10s);
  rig.channel.arrive_now(frame_bytes(0x86, 3, ""));
  // The deadline lies a second back, yet the frame is already on the channel. It has to be taken,
  // since the channel is polled before the deadline is compared.
  auto past = rig.clock.steady_now() - 1s;
  auto f = helper_frame_receive_until(past, rig.channel, rig.sink, nullptr, rig.timing);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, FrameKind::SpeedTestStarted);

  // Nothing is left to read now, so the deadline decides, and it may be overrun by one 20 ms poll
  // at most.
  auto soon = rig.clock.steady_now() + 300ms;
  auto late = helper_frame_receive_until(soon, rig.channel, rig.sink, nullptr, rig.timing);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(late.error().message(), "SSH operation timed out");
  EXPECT_LE(rig.clock.steady_now() - soon, 20ms);
}

TEST(HelperFrameReceive, TextInPlaceOfFrames) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  // This text has both GLIBC_ and "not found" in it, which makes the error Unsupported. The second
  // row has just the first of the two and stays InvalidData.
  const std::string loader =
      "/tmp/morva-ssh-1/morva-ssh-helper: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.99' not found "
      "(required by /tmp/morva-ssh-1/morva-ssh-helper)\n";
  // A newline in the output becomes a space in the message, hence the trailing space in the
  // expected texts. In the last row the length 14 is 11 letters, two ill-formed bytes and a
  // newline, and each bad byte turns into a replacement character of its own.
  const Case cases[] = {
      {"loader names the C library", loader, ErrorKind::Unsupported,
       "helper libc is incompatible with the remote host: " + loader.substr(0, loader.size() - 1) + " "},
      {"GLIBC_ without not found", "sh: GLIBC_2.99 is odd\n", ErrorKind::InvalidData,
       "invalid helper output: sh: GLIBC_2.99 is odd "},
      {"shell error", "sh: 1: /tmp/x: Permission denied\nline two\n", ErrorKind::InvalidData,
       "invalid helper output: sh: 1: /tmp/x: Permission denied line two "},
      {"ill-formed bytes", std::string("abcdefghijk\xff\xfe\n", 14), ErrorKind::InvalidData,
       "invalid helper output: abcdefghijk\xEF\xBF\xBD\xEF\xBF\xBD "},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.channel.arrive_now(Bytes(c.text.begin(), c.text.end()));
    rig.channel.end_after_pending();
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
  }
  {
    Rig rig;  // fast endless output stops at 8 KiB
    // 8,192 bytes are 16 pieces of 512, or about 16 ms on the clock, so the size limit acts long
    // before the time limit.
    rig.channel.endless_text(std::string(512, 'a'), 1ms);
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "invalid helper output: " + std::string(8192, 'a'));
  }
  {
    Rig rig;  // slow endless output stops after 1 second
    // At 100 bytes per 100 ms about ten reads fit into the second, far below 8 KiB. The range
    // leaves room for the 12 bytes already read as a header and for a read on the edge.
    rig.channel.endless_text(std::string(100, 'b'), 100ms);
    auto f = helper_frame_receive(rig.channel, rig.sink, nullptr, rig.timing);
    ASSERT_FALSE(f);
    size_t shown = f.error().message().size() - std::string("invalid helper output: ").size();
    EXPECT_GE(shown, 1000u);
    EXPECT_LE(shown, 1200u);
  }
}

// The payload is taken as raw text, so a row can hold malformed JSON as easily as a proper error
// object.
HelperFrame error_frame(uint32_t id, const std::string& payload) {
  return HelperFrame{FrameKind::Error, id, Bytes(payload.begin(), payload.end())};
}

TEST(HelperResponse, ReplyAcceptanceAndHelperErrors) {
  // The message is 300 characters: "a", tab, "b", carriage return, "c" and 295 times x. Both
  // control characters become spaces and the cut at 256 leaves "a b c" and 251 times x.
  std::string cleaned = ("a b c" + std::string(295, 'x')).substr(0, 256);
  // The JSON around the message takes 29 bytes, so 995 letters make exactly 1,024. The next string
  // has one letter more and falls over the limit.
  std::string at_limit = "{\"code\":\"error\",\"message\":\"" + std::string(1024 - 29, 'm') + "\"}";
  ASSERT_EQ(at_limit.size(), 1024u);
  std::string over_limit = "{\"code\":\"error\",\"message\":\"" + std::string(1025 - 29, 'm') + "\"}";
  struct Case {
    const char* name;
    HelperFrame frame;
    ErrorKind kind;
    std::string message;  // empty: accepted
  };
  // The id is checked before anything else, so even an error frame with a foreign id is reported
  // as a wrong id. An object with an extra or repeated key is not accepted as an error record: its
  // whole text becomes the message and its permission_denied code has no effect.
  const Case cases[] = {
      {"answer", HelperFrame{FrameKind::CapabilitiesReply, 5, {}}, ErrorKind::Other, ""},
      {"wrong id", HelperFrame{FrameKind::CapabilitiesReply, 6, {}}, ErrorKind::InvalidData,
       "invalid remote helper response id"},
      {"wrong id on an error frame", error_frame(6, "{\"code\":\"permission_denied\",\"message\":\"no\"}"),
       ErrorKind::InvalidData, "invalid remote helper response id"},
      {"wrong kind", HelperFrame{FrameKind::InventoryReply, 5, {}}, ErrorKind::InvalidData,
       "invalid remote helper response kind"},
      {"permission denied", error_frame(5, "{\"code\":\"permission_denied\",\"message\":\"open /dev/sdb\"}"),
       ErrorKind::PermissionDenied, "remote helper error: open /dev/sdb"},
      {"other code", error_frame(5, "{\"code\":\"error\",\"message\":\"bad disk\"}"), ErrorKind::Other,
       "remote helper error: bad disk"},
      {"unknown code", error_frame(5, "{\"code\":\"PERMISSION_DENIED\",\"message\":\"m\"}"), ErrorKind::Other,
       "remote helper error: m"},
      {"not JSON", error_frame(5, "helper fell over"), ErrorKind::Other, "remote helper error: helper fell over"},
      {"an extra key", error_frame(5, "{\"code\":\"permission_denied\",\"message\":\"m\",\"x\":1}"), ErrorKind::Other,
       "remote helper error: {\"code\":\"permission_denied\",\"message\":\"m\",\"x\":1}"},
      {"a repeated key", error_frame(5, "{\"code\":\"error\",\"code\":\"permission_denied\",\"message\":\"m\"}"),
       ErrorKind::Other, "remote helper error: {\"code\":\"error\",\"code\":\"permission_denied\",\"message\":\"m\"}"},
      {"array form", error_frame(5, "[\"permission_denied\",\"m\"]"), ErrorKind::PermissionDenied,
       "remote helper error: m"},
      {"1,024 bytes", error_frame(5, at_limit), ErrorKind::Other,
       "remote helper error: " + std::string(256, 'm')},
      {"1,025 bytes", error_frame(5, over_limit), ErrorKind::InvalidData, "remote helper error exceeds limit"},
      {"300 characters with a tab and a carriage return",
       error_frame(5, "{\"code\":\"error\",\"message\":\"a\\tb\\rc" + std::string(295, 'x') + "\"}"), ErrorKind::Other,
       "remote helper error: " + cleaned},
      {"characters, not bytes", error_frame(5, "{\"code\":\"error\",\"message\":\"" + [] {
         std::string s;
         // Each character is two bytes. 300 of them and the 29 bytes around them make 629, under
         // the 1,024 limit, so just the cut at 256 characters acts.
         for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
         return s;
       }() + "\"}"),
       ErrorKind::Other, "remote helper error: " + [] {
         std::string s;
         // 256 characters are 512 bytes here; a cut counted in bytes would keep 128 of them.
         for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"C1 controls", error_frame(5, "{\"code\":\"error\",\"message\":\"a\\u0085b\\u007fc\\u00a0d\"}"),
       ErrorKind::Other, "remote helper error: a b c\xC2\xA0" "d"},
  };
  for (const auto& c : cases) {
    auto r = helper_response_expect(c.frame, FrameKind::CapabilitiesReply, 5);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Every error frame read within its limit is the helper's refusal; the
    // sudo retry takes exactly those of kind permission denied.
    const bool refusal = c.message.starts_with("remote helper error: ");
    EXPECT_EQ(r.error().has_payload<HelperRefusal>(), refusal) << c.name;
    EXPECT_EQ(is_helper_permission_error(r.error()), refusal && c.kind == ErrorKind::PermissionDenied) << c.name;
  }
  auto denied = helper_response_expect(error_frame(5, "{\"code\":\"permission_denied\",\"message\":\"no\"}"),
                                       FrameKind::CapabilitiesReply, 5);
  ASSERT_FALSE(denied);
  ASSERT_TRUE(denied.error().has_payload<HelperRefusal>());
  // The payload keeps the code as the helper sent it, so a caller can test it without searching
  // the message text.
  EXPECT_EQ(denied.error().payload<HelperRefusal>()->code, "permission_denied");
  // The same text without the payload is not a refusal.
  EXPECT_FALSE(is_helper_permission_error(Error(ErrorKind::PermissionDenied, "remote helper error: no")));
}

// The payload begins with the chunk's offset in 8 bytes, highest first, and is filled with zeros
// up to the size. A size below 8 would cut the offset itself.
HelperFrame chunk_frame(uint32_t id, uint64_t offset, size_t payload_bytes) {
  HelperFrame f{FrameKind::StreamChunk, id, be64(offset)};
  f.payload.resize(payload_bytes, 0);
  return f;
}

TEST(StreamFrames, ChunkAndEndChecks) {
  const uint64_t rl = 1'048'576;
  StreamCursor cursor{4 * rl, 8 * rl, rl, 9, 0, 0, 0};
  // 4,096 bytes remain before the end, so the payload may be at most 4,096 + 65,600 = 69,696
  // bytes, although the read length is 1 MiB.
  StreamCursor tail{8 * rl - 4096, 8 * rl, rl, 9, 0, 0, 0};
  // Starts one read length behind the end, where end minus offset would wrap round in unsigned
  // arithmetic. The bound expected there is that of a full read.
  StreamCursor past{9 * rl, 8 * rl, rl, 9, 0, 0, 0};
  const char* bound = "invalid device stream offset or frame bound";
  struct Case {
    const char* name;
    HelperFrame frame;
    StreamCursor cursor;
    std::string message;
  };
  // A chunk payload is accepted from 18 bytes up to the expected data length plus 65,600; both
  // edges and the sizes just outside them have rows. An error frame in place of a chunk gives the
  // helper's own message, not a complaint about the kind.
  const Case cases[] = {
      {"smallest", chunk_frame(9, 4 * rl, 18), cursor, ""},
      {"largest", chunk_frame(9, 4 * rl, rl + 65'600), cursor, ""},
      {"one byte too long", chunk_frame(9, 4 * rl, rl + 65'601), cursor, bound},
      {"too short", chunk_frame(9, 4 * rl, 17), cursor, bound},
      {"wrong offset", chunk_frame(9, 4 * rl + 512, 100), cursor, bound},
      {"last chunk bound by the end", chunk_frame(9, tail.offset, 4096 + 65'601), tail, bound},
      {"last chunk at its bound", chunk_frame(9, tail.offset, 4096 + 65'600), tail, ""},
      {"past the end bound by the read length", chunk_frame(9, past.offset, rl + 65'600), past, ""},
      {"wrong id", chunk_frame(8, 4 * rl, 100), cursor, "invalid remote helper response id"},
      {"error frame", error_frame(9, "{\"code\":\"error\",\"message\":\"read failed\"}"), cursor,
       "remote helper error: read failed"},
      {"end frame instead", HelperFrame{FrameKind::StreamEnd, 9, be64(8 * rl)}, cursor,
       "invalid remote helper response kind"},
  };
  for (const auto& c : cases) {
    auto r = stream_chunk_frame_check(c.frame, c.cursor);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_TRUE(stream_end_marker_check(HelperFrame{FrameKind::StreamEnd, 9, be64(8 * rl)}, 8 * rl, 9));
  // The first 8 bytes hold the right offset, so this marker is refused for its extra byte alone.
  Bytes nine = be64(8 * rl);
  nine.push_back(0);
  for (const HelperFrame& bad : {HelperFrame{FrameKind::StreamEnd, 9, be64(8 * rl + 1)},
                                 HelperFrame{FrameKind::StreamEnd, 9, nine}, HelperFrame{FrameKind::StreamEnd, 9, {}}}) {
    auto r = stream_end_marker_check(bad, 8 * rl, 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid device stream end marker");
  }
}

TEST(StreamFrames, TheChunkReceiveLimitIsTheReadLengthPlus65664) {
  const uint64_t rl = 65'536;
  StreamCursor cursor{0, 4 * rl, rl, 2, 0, 0, 0};
  {
    Rig rig;
    // The limit is 65,536 + 65,664 = 131,200 bytes and this header announces one more. It is
    // refused on the header, so the count stays at 12.
    rig.channel.arrive_now(header_bytes(0x8a, 2, rl + 65'665));
    rig.channel.endless_zeros();
    auto r = stream_chunk_receive(nullptr, nullptr, rig.channel, cursor, rig.sink, rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "helper response exceeds frame limit");
    EXPECT_EQ(rig.channel.consumed_, 12u);
  }
  {
    Rig rig;
    // This length is 63 bytes under the receive limit but one over the 65,600 allowed to a chunk,
    // so the frame is read whole and refused afterwards. The zeros also spell offset 0, which is
    // what the cursor expects, so the size is the one thing wrong.
    rig.channel.arrive_now(header_bytes(0x8a, 2, rl + 65'601));
    rig.channel.endless_zeros();
    auto r = stream_chunk_receive(nullptr, nullptr, rig.channel, cursor, rig.sink, rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid device stream offset or frame bound");
  }
  {
    Rig rig;
    // The end marker has a much smaller limit of its own: 129 bytes are already refused, where a
    // chunk in this stream may announce 131,200.
    rig.channel.arrive_now(header_bytes(0x8b, 2, 129));
    rig.channel.endless_zeros();
    auto r = stream_end_receive(nullptr, nullptr, rig.channel, cursor, rig.sink, rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "helper response exceeds frame limit");
  }
}

TEST(RetryBackoff, DelaysEventsAndCancel) {
  Rig rig;
  // The delay doubles from 1 second at attempt 1 and stops at 16. Attempt 0 counts like attempt 1,
  // and attempt 9 would be 256 seconds without the cap.
  const std::pair<uint8_t, uint64_t> table[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {9, 16}};
  for (auto [attempt, delay] : table) {
    // Moving the clock gives each pass its own start, so an announced instant that ignored the
    // current time would fail below.
    rig.clock.advance(1s);
    // This call announces the delay and returns it without sleeping: the clock is unmoved
    // afterwards, which the comparison of the instant relies on.
    EXPECT_EQ(retry_backoff_delay(rig.sink, attempt, 5, kBackoffReasonReconnect, rig.timing), delay);
    auto events = rig.drained();
    ASSERT_EQ(events.size(), 1u);
    auto* b = std::get_if<progress::RetryBackoff>(&events[0]);
    ASSERT_TRUE(b);
    // The instant of the next attempt, not the instant of the announcement.
    EXPECT_EQ(b->at, rig.clock.steady_now() + delay * 1s);
    EXPECT_EQ(b->delay_seconds, delay);
    EXPECT_EQ(b->reason, kBackoffReasonReconnect);
    EXPECT_EQ(b->attempt, attempt);
    EXPECT_EQ(b->limit, 5);
  }
  auto before = rig.elapsed();
  // The third attempt waits its 4 seconds exactly, through the sleeper. A null flag means that
  // nothing can cancel the wait.
  ASSERT_TRUE(retry_backoff_wait(nullptr, rig.sink, 3, 5, kBackoffReasonStalledRead, rig.timing));
  EXPECT_EQ(rig.elapsed() - before, 4s);
  std::atomic<bool> cancel{true};
  auto r = retry_backoff_wait(&cancel, rig.sink, 3, 5, kBackoffReasonStalledRead, rig.timing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message(), "SSH retry cancelled");
}

TEST(ConnectionLoss, KindsThatMeanALostConnection) {
  // A timeout and an early end count as a lost connection, while bad data, a refusal and a cancel
  // do not. The errno rows show that system errors are sorted by the same kinds, with EIO left
  // out.
  const std::pair<Error, bool> table[] = {
      {Error(ErrorKind::ConnectionRefused, "x"), true}, {Error(ErrorKind::ConnectionReset, "x"), true},
      {Error(ErrorKind::ConnectionAborted, "x"), true}, {Error(ErrorKind::NotConnected, "x"), true},
      {Error(ErrorKind::BrokenPipe, "x"), true},        {Error(ErrorKind::TimedOut, "x"), true},
      {Error(ErrorKind::UnexpectedEof, "x"), true},     {Error(ErrorKind::InvalidData, "x"), false},
      {Error(ErrorKind::PermissionDenied, "x"), false}, {Error(ErrorKind::Interrupted, "x"), false},
      {Error(ErrorKind::Other, "x"), false},            {Error(ErrorKind::WouldBlock, "x"), false},
      {Error::from_errno(ECONNRESET), true},            {Error::from_errno(ECONNREFUSED), true},
      {Error::from_errno(EPIPE), true},                 {Error::from_errno(EIO), false},
  };
  for (const auto& [error, lost] : table) EXPECT_EQ(error_is_connection_loss(error), lost) << error.message();
}

TEST(TransportWait, DeadlinesAndTheCancelWatch) {
  platform::ManualClock clock;
  Deadline deadline = deadline_new(100ms, clock);
  int polls = 0;
  // A result that is ready is taken even once the deadline has passed.
  clock.advance(1s);
  // The deadline was at 100 ms and the clock stands at 1 s. The function is polled once before the
  // time is compared, so its result is still taken.
  Result<int> ready = deadline_poll(deadline, [&]() -> std::optional<Result<int>> {
    ++polls;
    return Result<int>(7);
  });
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 7);
  Deadline later = deadline_new(50ms, clock);
  Result<int> late = deadline_poll(later, [&]() -> std::optional<Result<int>> {
    ++polls;
    // The poll moves the clock itself. Three polls bring it to 20, 40 and 60 ms, and the third
    // passes the 50 ms deadline, which makes the count 1 + 3 below.
    clock.advance(20ms);
    return std::nullopt;
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(late.error().message(), "SSH operation timed out");
  EXPECT_EQ(polls, 1 + 3);
  // The deadline is 10 ms past by now; the remainder stops at zero and does not go negative.
  EXPECT_EQ(later.remaining(), 0ns);

  std::atomic<bool> flag{false};
  EXPECT_FALSE(cancel_flag_watch(nullptr).fired());
  // The watch looks at the flag when it is asked, not when it is made, so a later change is seen.
  // A null flag gives a watch that has not fired.
  auto watch = cancel_flag_watch(&flag);
  EXPECT_FALSE(watch.fired());
  flag = true;
  EXPECT_TRUE(watch.fired());
}

TEST(IoErrorRewrap, OsErrorsPassOthersAreRemade) {
  Error os = Error::from_errno(ECONNRESET, "read");
  Error same = io_error_rewrap(os);
  EXPECT_EQ(same.os_code(), ECONNRESET);
  EXPECT_EQ(same.message(), os.message());
  // The payload is an int on purpose: the remade error keeps kind and message but loses it, so a
  // caller that tests for a typed payload no longer finds one after the rewrap.
  Error typed = Error::with_payload(ErrorKind::Interrupted, 7, "stopped");
  Error remade = io_error_rewrap(typed);
  EXPECT_EQ(remade.kind(), ErrorKind::Interrupted);
  EXPECT_EQ(remade.message(), "stopped");
  EXPECT_FALSE(remade.has_payload<int>());
}

}  // namespace
}  // namespace morva::ssh
