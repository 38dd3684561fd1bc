// The speed-test source: a helper started on the session that generates data
// for 5, 10 or 30 seconds (no disk is read), and the client's side of that
// stream: the start exchange (request 7, id 3, the empty 0x86 reply), the frame
// assembler of the stream, and the read that hands out the payload of the data
// frames, detects idleness and stalls, and restarts the test on a new helper
// after a lost connection.
//
// Bounds: the assembler reads at most 16,384 bytes at a time and never beyond
// the frame it is completing, so at most one frame (12 + 65,536 bytes) is
// buffered. A read that gets nothing for 100 ms reports idleness (kind would
// block); 5 s without data is a stall, retried after back-offs of 1, 2, 4, 8
// and 16 s; the sixth stall fails (timed out).
//
// Recovery: a lost connection (error_is_connection_loss) during the start or a
// read recovers the session and starts the test again; a read then returns
// SpeedTestRestarted once. A helper that fails every start, or a stream that
// fails again and again without delivering a byte, would recover for ever, so
// both are bounded: a start that has recovered `recovery_limit` times and a
// read whose source has recovered that often since its last delivered byte
// return the last error.
//
// Cancellation: the source's cancel flag (the read-cancel flag, also the
// cancel flag of its session handle) is tested before every read and at least
// every poll period (20 ms) inside one. A cancelled read ends with kind other,
// "SSH read cancelled".
//
// Times come from the timing's clock and pauses go through its sleeper, so
// tests give the stall sequence exact durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/session_recovery.hpp"
#include "ssh/helper_channel.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh {

inline constexpr uint32_t kSpeedTestRequestId = 3;
inline constexpr uint32_t kSpeedTestPayloadLimit = 65'536;
inline constexpr size_t kSpeedTestReceiveReadBytes = 16'384;
inline constexpr size_t kSpeedTestReceiveBufferLimit = kSpeedTestPayloadLimit + kFrameHeaderBytes;

// The payload of the error a speed-test read returns once after it has
// reconnected and started the test again. Recognised by type
// (is_speed_test_restarted), never by its text.
struct SpeedTestRestarted {};
inline constexpr std::string_view kSpeedTestRestartedText = "speed test restarted after reconnect";
Error speed_test_restarted_error();
bool is_speed_test_restarted(const Error& error);

struct SpeedTestTiming {
  FrameTiming frames;                     // clock, sleeper, poll period, back-off unit, send deadline
  std::chrono::milliseconds idle{100};    // one assembler read that brings nothing
  std::chrono::milliseconds stall{5000};  // without data since the last activity
  uint8_t stall_retries = 5;
  int recovery_limit = kRecoveriesPerCallLimit;  // recoveries without progress
  RecoveryTiming recovery;

  const platform::Clock& clock() const { return frames.clock_ref(); }
  SteadyTime now() const { return frames.now(); }
};

// Page-aligned byte buffers. The source keeps the payload of a frame at the
// middle of a page and the worker reads into a page-aligned buffer, so the
// copy between them never has its loads and stores 4 KiB apart (which makes
// a processor's copy several times slower).
struct PageAlignedFree {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(4096)); }
};
using PageAlignedBytes = std::unique_ptr<uint8_t[], PageAlignedFree>;
PageAlignedBytes page_aligned_bytes(size_t size);

struct SpeedTestSource {
  SshSession session;  // empty for a source adopted from a bare channel
  HelperChannelPtr channel;
  std::optional<SshOperationLock> operation_lock;
  CancelFlag cancel;  // the read-cancel flag
  ProgressEventSink events;
  SpeedTestTiming timing;
  uint8_t duration_seconds = 0;
  uint32_t id = kSpeedTestRequestId;
  bool reopenable = false;  // rebuilt as a speed-test source after a reconnect

  // The frame being assembled (12 + at most 65,536 bytes); a complete data
  // frame is served from here, its unread payload at [serve_offset, serve_end).
  PageAlignedBytes receive_buffer;
  size_t received = 0;
  size_t serve_offset = 0;
  size_t serve_end = 0;
  SteadyTime last_activity{};
  uint8_t read_retries = 0;             // consecutive stalls
  int recoveries_without_progress = 0;  // recoveries since the last delivered byte
};

// The start on `session` (whose cancel flag is the caller's): the cancel
// check, the duration (5, 10 or 30: else invalid input "unsupported speed test
// duration"), a connected session, the operation lock, a fresh helper, the
// speed-test request and its readiness reply. Recovers a lost connection at
// most `timing.recovery_limit` times.
Result<SpeedTestSource> speed_test_run(const SshSession& session, uint8_t duration_seconds, CancelFlag cancel,
                                       const SpeedTestTiming& timing = {});

// speed_test_run on a clone of `session` carrying `cancel`.
Result<SpeedTestSource> speed_test_source_open(const SshSession& session, uint8_t duration_seconds, CancelFlag cancel,
                                               const SpeedTestTiming& timing = {});

// The exchange that starts the test on a running helper: request 7 with id 3
// and the duration, then the readiness reply (0x86, id 3, empty; an error
// frame with id 3 is the helper's error; anything else invalid data "invalid
// speed-test readiness response"). A set cancel flag ends the wait with
// interrupted "speed test stopped".
Status speed_test_channel_start(HelperChannel& channel, uint8_t duration_seconds, const CancelFlag& cancel,
                                const ProgressEventSink& events, const SpeedTestTiming& timing = {});

// A source over a channel whose helper has already answered the start (0x86),
// without a session: a lost connection is then returned as it is. For other
// transports and for tests.
SpeedTestSource speed_test_source_adopt(HelperChannelPtr channel, uint8_t duration_seconds, CancelFlag cancel,
                                        const SpeedTestTiming& timing = {}, ProgressEventSink events = {});

// The next frame of the stream. Ends with interrupted "speed test stopped" when
// the read-cancel flag is set, would block "speed-test stream idle" when a read
// brings nothing within the idle time (the bytes of a partial frame stay),
// unexpected end "speed-test stream closed mid-frame" at the channel's end.
// `bytes_arrived` is set when any byte came in.
Result<helper_protocol::HelperFrame> speed_test_stream_receive(SpeedTestSource& source, bool& bytes_arrived);

// Fills `out` with payload of data frames (at most out.size() bytes); 0 at the
// end frame; would block when nothing arrived for a while; SpeedTestRestarted
// after a reconnect; see the file comment for the rest.
Result<size_t> speed_test_source_read(SpeedTestSource& source, std::span<uint8_t> out);

// Ends the helper (end of its input), drops the channel and releases the
// operation lock. Errors are ignored.
void speed_test_source_close(SpeedTestSource& source);

}  // namespace morva::ssh
