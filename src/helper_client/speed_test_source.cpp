#include "helper_client/speed_test_source.hpp"

#include <algorithm>
#include <cstring>

#include "helper_client/helper_launch.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/speed_test_window.hpp"

namespace morva::ssh {
namespace {

using helper_protocol::FrameKind;
using helper_protocol::HelperFrame;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The frame starts this far into the receive buffer, so that its payload
// begins at the middle of a page.
constexpr size_t kReceiveBufferLead = 2048 - kFrameHeaderBytes;

bool flag_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

milliseconds poll_slice(const SpeedTestTiming& timing, nanoseconds left) {
  auto ms = duration_cast<milliseconds>(left);
  if (ms < left) ms += milliseconds(1);
  return std::clamp(ms, milliseconds(0), timing.frames.poll_period);
}

Error stopped_error() { return Error(ErrorKind::Interrupted, "speed test stopped"); }

// The first reply of the test: the empty 0x86 with id 3; a helper error with
// id 3 is the helper's error.
Status readiness_check(const HelperFrame& reply) {
  if (reply.id == kSpeedTestRequestId && reply.kind == FrameKind::Error)
    return fail(helper_error_from_payload(reply.payload));
  if (reply.id != kSpeedTestRequestId || reply.kind != FrameKind::SpeedTestStarted || !reply.payload.empty())
    return fail(ErrorKind::InvalidData, "invalid speed-test readiness response");
  return {};
}

// Sends the request and waits for its first reply; a set cancel flag ends the
// wait as a stop.
Result<HelperFrame> speed_test_request_exchange(HelperChannel& channel, std::vector<uint8_t> payload,
                                                const CancelFlag& cancel, const ProgressEventSink& events,
                                                const SpeedTestTiming& timing) {
  MORVA_TRY(helper_frame_send(channel, HelperFrame{FrameKind::SpeedTest, kSpeedTestRequestId, std::move(payload)},
                              timing.frames));
  auto reply = helper_frame_receive(channel, events, cancel.get(), timing.frames);
  if (!reply && reply.error().kind() == ErrorKind::Interrupted && flag_set(cancel)) return fail(stopped_error());
  return reply;
}

// One attempt of the start on `handle`, after the checks that need no helper.
Result<SpeedTestSource> speed_test_start_once(const SshSession& handle, uint8_t duration, const CancelFlag& cancel,
                                              const SpeedTestTiming& timing) {
  auto lock = MORVA_TRY(session_operation_lock_take(handle));
  HelperRequestExecOptions request;
  request.options = connect_time_transfer_options();
  request.speed_test = true;
  request.cancel = cancel;
  auto remote = MORVA_TRY(helper_request_exec(handle, std::move(request)));
  auto events = handle.current()->events();
  if (!remote.helper_channel) {
    remote_source_drop(remote);
    return fail(ErrorKind::NotConnected, "SSH channel is closed");
  }
  if (auto ready = speed_test_channel_start(*remote.helper_channel, duration, cancel, events, timing); !ready) {
    remote_source_drop(remote);
    return fail(ready.error());
  }
  SpeedTestSource source =
      speed_test_source_adopt(HelperChannelPtr(std::move(remote.helper_channel)), duration, cancel, timing, events);
  source.session = handle;
  source.operation_lock.emplace(std::move(lock));
  source.reopenable = true;
  remote_source_drop(remote);
  return source;
}

// What a read reports of an error: a cancelled read never reports kind
// interrupted.
Error read_error_classify(const SpeedTestSource& source, Error error) {
  if (error.kind() != ErrorKind::Interrupted) return error;
  bool cancelled = flag_set(source.cancel);
  if (!cancelled && source.session.shared) cancelled = !operation_cancel_check(source.session);
  if (cancelled) return Error(ErrorKind::Other, "SSH read cancelled");
  return error;
}

Status read_cancel_check(const SpeedTestSource& source) {
  if (source.session.shared) MORVA_TRY(operation_cancel_check(source.session));
  if (flag_set(source.cancel)) return fail(ErrorKind::Interrupted, "SSH read cancelled");
  return {};
}

size_t serve_current_frame(SpeedTestSource& source, std::span<uint8_t> out) {
  size_t n = std::min(out.size(), source.serve_end - source.serve_offset);
  std::memcpy(out.data(), source.receive_buffer.get() + kReceiveBufferLead + source.serve_offset, n);
  source.serve_offset += n;
  if (source.serve_offset == source.serve_end) source.received = source.serve_offset = source.serve_end = 0;
  return n;
}

struct AssembledFrame {
  FrameKind kind;
  uint32_t id;
  size_t payload_length;  // the payload follows the header in the receive buffer
};

// Reads until the buffer holds one whole frame and decodes its header; the
// caller consumes the frame (received = 0) before the next call.
Result<AssembledFrame> frame_assemble(SpeedTestSource& source, bool& bytes_arrived) {
  const SpeedTestTiming& timing = source.timing;
  uint8_t* buffer = source.receive_buffer.get() + kReceiveBufferLead;
  for (;;) {
    if (flag_set(source.cancel)) return fail(stopped_error());
    size_t frame_end = kFrameHeaderBytes;
    if (source.received >= kFrameHeaderBytes) {
      uint32_t length = helper_protocol::read_be32(buffer + 8);
      if (length > kSpeedTestPayloadLimit)
        return fail(ErrorKind::InvalidData, "incremental frame payload exceeds size limit");
      frame_end = kFrameHeaderBytes + length;
      if (source.received >= frame_end) {
        // The shared header decoder sees the header with length 0; the
        // payload stays where it is.
        std::array<uint8_t, kFrameHeaderBytes> bare{};
        std::copy_n(buffer, kFrameHeaderBytes, bare.begin());
        bare[8] = bare[9] = bare[10] = bare[11] = 0;
        HelperFrame header = MORVA_TRY(helper_protocol::helper_frame_decode(bare));
        source.last_activity = timing.now();
        return AssembledFrame{header.kind, header.id, length};
      }
    }
    const size_t want = std::min(frame_end - source.received, kSpeedTestReceiveReadBytes);
    if (source.received + want > kSpeedTestReceiveBufferLimit)
      return fail(ErrorKind::InvalidData, "incremental frame exceeds size limit");
    const Deadline deadline = deadline_new(timing.idle, timing.clock());
    for (;;) {
      if (flag_set(source.cancel)) return fail(stopped_error());
      if (deadline.passed()) return fail(ErrorKind::WouldBlock, "speed-test stream idle");
      auto got = source.channel->read_some(std::span(buffer + source.received, want),
                                           poll_slice(timing, deadline.remaining()));
      if (!got) {
        if (got.error().kind() == ErrorKind::Interrupted && !got.error().os_code()) continue;
        return fail(io_error_rewrap(got.error()));
      }
      if (got->bytes > 0) {
        source.received += got->bytes;
        bytes_arrived = true;
        source.last_activity = timing.now();
        break;
      }
      if (got->end) return fail(ErrorKind::UnexpectedEof, "speed-test stream closed mid-frame");
    }
  }
}

// Nothing arrived for the idle time: below the stall time the idle error is
// returned as it is; a stall is retried after a back-off until the retries
// are spent.
Error idle_or_stall(SpeedTestSource& source, Error idle) {
  const SpeedTestTiming& t = source.timing;
  if (t.now() - source.last_activity < t.stall) return idle;
  if (source.read_retries >= t.stall_retries)
    return Error(ErrorKind::TimedOut,
                 "speed-test receive stalled after " + std::to_string(t.stall_retries) + " retries");
  ++source.read_retries;
  auto waited = retry_backoff_wait(source.cancel.get(), source.events, source.read_retries, t.stall_retries,
                                   kBackoffReasonStalledRead, t.frames);
  if (!waited) return waited.error();
  source.last_activity = t.now();
  source.events.send(progress::ReadRetry{source.read_retries, t.stall_retries});
  return idle;
}

// Algorithm of one read on the current helper, without recovery.
Result<size_t> read_from_stream(SpeedTestSource& source, std::span<uint8_t> out) {
  MORVA_TRY(read_cancel_check(source));
  for (;;) {
    if (source.serve_offset < source.serve_end) return serve_current_frame(source, out);
    if (!source.channel) return fail(ErrorKind::NotConnected, "speed-test channel is closed");
    bool arrived = false;
    auto frame = frame_assemble(source, arrived);
    if (arrived && source.read_retries != 0) {
      source.events.send(progress::Receive{});
      source.read_retries = 0;
    }
    if (!frame) {
      if (frame.error().kind() == ErrorKind::WouldBlock) return fail(idle_or_stall(source, frame.error()));
      return fail(frame.error());
    }
    const size_t length = frame->payload_length;
    if (frame->kind == FrameKind::SpeedTestData && frame->id == source.id && length >= 1 &&
        length <= kSpeedTestPayloadLimit) {
      source.serve_offset = kFrameHeaderBytes;
      source.serve_end = kFrameHeaderBytes + length;
      continue;
    }
    source.received = 0;
    if (frame->id != source.id) return fail(ErrorKind::InvalidData, "invalid speed-test frame id");
    if (frame->kind == FrameKind::SpeedTestEnd && length == 0) return size_t{0};
    if (frame->kind == FrameKind::Error) return fail(ErrorKind::Other, "remote speed test failed");
    return fail(ErrorKind::InvalidData, "invalid speed-test data frame");
  }
}

// The reconnect of a read: the cause, the session recovery with the source's
// cancel flag, and a new test of the same duration in place of the old one.
Status source_reconnect(SpeedTestSource& source, const Error& cause) {
  connection_loss_report(source.events, cause);
  const int recoveries = source.recoveries_without_progress;
  const uint8_t duration = source.duration_seconds;
  CancelFlag cancel = source.cancel;
  SpeedTestTiming timing = source.timing;
  SshSession handle = ssh_session_handle_clone_with(source.session, cancel);
  speed_test_source_close(source);
  source.recoveries_without_progress = recoveries + 1;
  auto recovered = MORVA_TRY(ssh_session_recover(handle, timing.recovery));
  auto fresh = MORVA_TRY(speed_test_source_open(recovered, duration, cancel, timing));
  fresh.recoveries_without_progress = recoveries + 1;
  source = std::move(fresh);
  return {};
}

}  // namespace

Status speed_test_channel_start(HelperChannel& channel, uint8_t duration_seconds, const CancelFlag& cancel,
                                const ProgressEventSink& events, const SpeedTestTiming& timing) {
  auto payload = MORVA_TRY(speed_test_request_encode(duration_seconds));
  auto reply = MORVA_TRY(speed_test_request_exchange(channel, std::move(payload), cancel, events, timing));
  return readiness_check(reply);
}

PageAlignedBytes page_aligned_bytes(size_t size) {
  return PageAlignedBytes(static_cast<uint8_t*>(::operator new[](size, std::align_val_t(4096))));
}

Error speed_test_restarted_error() {
  return Error::with_payload(ErrorKind::WouldBlock, SpeedTestRestarted{}, std::string(kSpeedTestRestartedText));
}

bool is_speed_test_restarted(const Error& error) { return error.has_payload<SpeedTestRestarted>(); }

Result<SpeedTestSource> speed_test_run(const SshSession& session, uint8_t duration_seconds, CancelFlag cancel,
                                       const SpeedTestTiming& timing) {
  if (!session.shared || !session.initial) return fail(ErrorKind::NotConnected, "SSH session is disconnected");
  SshSession handle = session;
  int recoveries = 0;
  for (;;) {
    MORVA_TRY(operation_cancel_check(handle));
    if (!speed_test_duration_supported(duration_seconds))
      return fail(ErrorKind::InvalidInput, "unsupported speed test duration");
    MORVA_TRY(session_require_connected(handle));
    auto started = speed_test_start_once(handle, duration_seconds, cancel, timing);
    if (started) return started;
    const Error& e = started.error();
    if (!error_is_connection_loss(e) || recoveries >= timing.recovery_limit) return fail(e);
    connection_loss_report(handle.current()->events(), e);
    handle = MORVA_TRY(ssh_session_recover(handle, timing.recovery));
    ++recoveries;
  }
}

Result<SpeedTestSource> speed_test_source_open(const SshSession& session, uint8_t duration_seconds, CancelFlag cancel,
                                               const SpeedTestTiming& timing) {
  if (!session.shared || !session.initial) return fail(ErrorKind::NotConnected, "SSH session is disconnected");
  return speed_test_run(ssh_session_handle_clone_with(session, cancel), duration_seconds, cancel, timing);
}

SpeedTestSource speed_test_source_adopt(HelperChannelPtr channel, uint8_t duration_seconds, CancelFlag cancel,
                                        const SpeedTestTiming& timing, ProgressEventSink events) {
  SpeedTestSource source;
  source.channel = std::move(channel);
  source.cancel = cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false);
  source.events = std::move(events);
  source.timing = timing;
  source.duration_seconds = duration_seconds;
  source.receive_buffer = page_aligned_bytes(kReceiveBufferLead + kSpeedTestReceiveBufferLimit);
  source.last_activity = timing.now();
  return source;
}

Result<HelperFrame> speed_test_stream_receive(SpeedTestSource& source, bool& bytes_arrived) {
  if (source.serve_end != 0) source.received = source.serve_offset = source.serve_end = 0;  // a frame left unread
  auto assembled = MORVA_TRY(frame_assemble(source, bytes_arrived));
  const uint8_t* payload = source.receive_buffer.get() + kReceiveBufferLead + kFrameHeaderBytes;
  HelperFrame frame{assembled.kind, assembled.id, {payload, payload + assembled.payload_length}};
  source.received = 0;
  return frame;
}

Result<size_t> speed_test_source_read(SpeedTestSource& source, std::span<uint8_t> out) {
  auto read = read_from_stream(source, out);
  if (read) {
    if (*read > 0) source.recoveries_without_progress = 0;
    return read;
  }
  Error error = std::move(read).error();
  if (!error_is_connection_loss(error) || !source.reopenable || !source.session.shared)
    return fail(read_error_classify(source, std::move(error)));
  // A stream that fails again after the bound of recoveries without a byte
  // delivered in between ends the read.
  if (source.recoveries_without_progress >= source.timing.recovery_limit)
    return fail(read_error_classify(source, std::move(error)));
  auto reconnected = source_reconnect(source, error);
  if (!reconnected) return fail(read_error_classify(source, std::move(reconnected).error()));
  return fail(speed_test_restarted_error());
}

void speed_test_source_close(SpeedTestSource& source) {
  if (source.channel) {
    (void)source.channel->end_write();
    source.channel->close();
    source.channel.reset();
  }
  source.operation_lock.reset();
}

}  // namespace morva::ssh
