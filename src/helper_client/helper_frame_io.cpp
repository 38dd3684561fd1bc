#include "helper_client/helper_frame_io.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/text_clean.hpp"
#include "helper_protocol/payloads.hpp"

namespace morva::ssh {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

milliseconds wait_slice(const FrameTiming& timing, nanoseconds left) {
  auto ms = duration_cast<milliseconds>(left);
  if (ms < left) ms += milliseconds(1);  // round up so the wait reaches its end
  return std::clamp(ms, milliseconds(0), timing.poll_period);
}

// Waits `duration` in poll-period slices, observing the guard's flags and its
// deadline between slices.
Status guarded_pause(nanoseconds duration, const ReceiveGuard& guard, const FrameTiming& timing) {
  const SteadyTime end = timing.now() + duration;
  for (;;) {
    if (auto e = guard.flag_error()) return fail(std::move(*e));
    SteadyTime now = timing.now();
    if (now >= end) return {};
    if (guard.deadline && now >= *guard.deadline)
      return fail(ErrorKind::TimedOut, "SSH operation timed out");
    timing.sleeper_ref().sleep_for(std::min<nanoseconds>(end - now, timing.poll_period));
  }
}

// Text in place of frames: the bytes already read as a header and what
// follows, up to 8 KiB, the end of output, a read error or the collection time.
Error helper_text_error(HelperChannel& channel, std::span<const uint8_t> header, const FrameTiming& timing) {
  std::vector<uint8_t> text(header.begin(), header.end());
  const SteadyTime end = timing.now() + timing.text_collection;
  uint8_t buf[kHelperTextReadBytes];
  while (text.size() < kHelperTextMaxBytes) {
    SteadyTime now = timing.now();
    if (now >= end) break;
    size_t want = std::min(sizeof buf, kHelperTextMaxBytes - text.size());
    auto got = channel.read_some(std::span(buf, want), wait_slice(timing, end - now));
    if (!got || got->end) break;
    text.insert(text.end(), buf, buf + got->bytes);
  }
  std::string shown = utf8_lossy(text);
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  if (shown.find("GLIBC_") != std::string::npos && shown.find("not found") != std::string::npos)
    return Error(ErrorKind::Unsupported, "helper libc is incompatible with the remote host: " + shown);
  return Error(ErrorKind::InvalidData, "invalid helper output: " + shown);
}

Result<HelperFrame> stream_receive_with(uint32_t limit, const std::atomic<bool>* operation_cancel,
                                        const std::atomic<bool>* stop, HelperChannel& channel,
                                        const ProgressEventSink& events, const FrameTiming& timing) {
  ReceiveGuard guard;
  guard.cancel = operation_cancel;
  guard.cancel_message = "SSH operation cancelled";
  guard.stop = stop;
  guard.stop_message = "wire receive cancelled";
  return helper_frame_read(channel, limit, events, guard, timing);
}

}  // namespace

std::optional<Error> ReceiveGuard::flag_error() const {
  if (cancel && cancel->load(std::memory_order_acquire)) {
    if (cancel_message) return Error(ErrorKind::Interrupted, std::string(*cancel_message));
    return Error::with_payload(ErrorKind::Interrupted, ReceiveCancelled{}, "SSH receive cancelled");
  }
  if (stop && stop->load(std::memory_order_acquire)) return Error(ErrorKind::Interrupted, std::string(stop_message));
  return std::nullopt;
}

std::string short_duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

Status helper_frame_send(HelperChannel& channel, const HelperFrame& frame, const FrameTiming& timing) {
  auto header = MORVA_TRY(helper_protocol::frame_header_encode(frame.kind, frame.id, frame.payload.size()));
  std::vector<uint8_t> buffer;
  buffer.reserve(header.size() + frame.payload.size());
  buffer.insert(buffer.end(), header.begin(), header.end());
  buffer.insert(buffer.end(), frame.payload.begin(), frame.payload.end());
  const SteadyTime deadline = timing.now() + timing.step_deadline;
  size_t sent = 0;
  while (sent < buffer.size()) {
    SteadyTime now = timing.now();
    auto left = now >= deadline ? nanoseconds(0) : nanoseconds(deadline - now);
    auto wrote = channel.write_some(std::span(buffer).subspan(sent), wait_slice(timing, left));
    if (!wrote) {
      if (is_retryable_interruption(wrote.error())) continue;
      return fail(std::move(wrote).error());
    }
    if (!*wrote) {
      if (timing.now() >= deadline) return fail(ErrorKind::TimedOut, "SSH operation timed out");
      continue;
    }
    if (**wrote == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    sent += **wrote;
  }
  return {};
}

Status stalled_read_exact(HelperChannel& channel, std::span<uint8_t> buffer, const ProgressEventSink& events,
                          const ReceiveGuard& guard, const FrameTiming& timing) {
  uint8_t retries = 0;
  size_t filled = 0;
  SteadyTime read_started = timing.now();
  while (filled < buffer.size()) {
    if (auto e = guard.flag_error()) return fail(std::move(*e));
    SteadyTime now = timing.now();
    SteadyTime stall_at = read_started + timing.stall;
    auto left = now >= stall_at ? nanoseconds(0) : nanoseconds(stall_at - now);
    auto got = channel.read_some(buffer.subspan(filled), wait_slice(timing, left));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return fail(std::move(got).error());
    }
    if (got->bytes > 0) {
      filled += got->bytes;
      if (retries != 0) {
        events.send(progress::Receive{});
        retries = 0;
      }
      read_started = timing.now();
      continue;
    }
    if (got->end)
      return fail(ErrorKind::UnexpectedEof, "SSH frame closed after " + std::to_string(filled) + " of " +
                                                std::to_string(buffer.size()) + " bytes");
    if (guard.deadline && timing.now() >= *guard.deadline)
      return fail(ErrorKind::TimedOut, "SSH operation timed out");
    if (timing.now() < stall_at) continue;
    if (retries >= timing.stall_retries)
      return fail(ErrorKind::TimedOut, "SSH read stalled for " + short_duration_text(timing.stall) + "; exhausted " +
                                           std::to_string(timing.stall_retries) + " retries after " +
                                           std::to_string(filled) + " of " + std::to_string(buffer.size()) +
                                           " frame bytes");
    ++retries;
    uint64_t delay = retry_backoff_delay(events, retries, timing.stall_retries, kBackoffReasonStalledRead, timing);
    MORVA_CHECK(guarded_pause(timing.backoff_unit * delay, guard, timing));
    events.send(progress::ReadRetry{retries, timing.stall_retries});
    read_started = timing.now();
  }
  return {};
}

Result<HelperFrame> helper_frame_read(HelperChannel& channel, uint32_t limit, const ProgressEventSink& events,
                                      const ReceiveGuard& guard, const FrameTiming& timing) {
  std::array<uint8_t, kFrameHeaderBytes> header{};
  MORVA_CHECK(stalled_read_exact(channel, header, events, guard, timing));
  if (header[0] != 0x00 || header[1] != 0x01) return fail(helper_text_error(channel, header, timing));
  uint32_t length = helper_protocol::read_be32(header.data() + 8);
  if (length > std::min(limit, kFramePayloadLimit))
    return fail(ErrorKind::InvalidData, "helper response exceeds frame limit");
  std::vector<uint8_t> payload(length);
  MORVA_CHECK(stalled_read_exact(channel, payload, events, guard, timing));
  // The header is checked by the shared decoder with its length set to 0, so
  // the payload is moved into the frame instead of being copied.
  std::array<uint8_t, kFrameHeaderBytes> bare = header;
  bare[8] = bare[9] = bare[10] = bare[11] = 0;
  HelperFrame frame = MORVA_TRY(helper_frame_decode(bare));
  frame.payload = std::move(payload);
  return frame;
}

Result<HelperFrame> helper_frame_receive(HelperChannel& channel, const ProgressEventSink& events,
                                         const std::atomic<bool>* cancel, const FrameTiming& timing) {
  ReceiveGuard guard;
  guard.cancel = cancel;
  return helper_frame_read(channel, kFramePayloadLimit, events, guard, timing);
}

Result<HelperFrame> helper_frame_receive_until(SteadyTime deadline, HelperChannel& channel,
                                               const ProgressEventSink& events, const std::atomic<bool>* cancel,
                                               const FrameTiming& timing) {
  ReceiveGuard guard;
  guard.cancel = cancel;
  guard.deadline = deadline;
  return helper_frame_read(channel, kFramePayloadLimit, events, guard, timing);
}

Result<HelperFrame> stream_chunk_receive(const std::atomic<bool>* operation_cancel, const std::atomic<bool>* stop,
                                         HelperChannel& channel, const StreamCursor& cursor,
                                         const ProgressEventSink& events, const FrameTiming& timing) {
  uint64_t limit = std::min<uint64_t>(cursor.read_length + kStreamChunkReceiveExtra, kFramePayloadLimit);
  auto frame = MORVA_TRY(
      stream_receive_with(static_cast<uint32_t>(limit), operation_cancel, stop, channel, events, timing));
  return stream_chunk_frame_check(std::move(frame), cursor);
}

Status stream_end_receive(const std::atomic<bool>* operation_cancel, const std::atomic<bool>* stop,
                          HelperChannel& channel, const StreamCursor& cursor, const ProgressEventSink& events,
                          const FrameTiming& timing) {
  auto frame =
      MORVA_TRY(stream_receive_with(kStreamEndReceiveLimit, operation_cancel, stop, channel, events, timing));
  return stream_end_marker_check(frame, cursor.end, cursor.request_id);
}

Error helper_error_from_payload(std::span<const uint8_t> payload) {
  if (payload.size() > helper_protocol::kErrorPayloadMaxBytes)
    return Error(ErrorKind::InvalidData, "remote helper error exceeds limit");
  ErrorKind kind = ErrorKind::Other;
  HelperRefusal refusal;
  std::string text;
  if (auto decoded = helper_error_payload_decode(payload)) {
    if (decoded->code == "permission_denied") kind = ErrorKind::PermissionDenied;
    refusal.code = std::move(decoded->code);
    text = std::move(decoded->message);
  } else {
    text = utf8_lossy(payload);
  }
  return Error::with_payload(kind, std::move(refusal),
                             "remote helper error: " +
                                 helper_error_text_clean(text, helper_protocol::kErrorMessageMaxChars));
}

Status helper_response_check(const HelperFrame& frame, FrameKind kind, uint32_t id) {
  if (frame.id != id) return fail(ErrorKind::InvalidData, "invalid remote helper response id");
  if (frame.kind == FrameKind::Error) return fail(helper_error_from_payload(frame.payload));
  if (frame.kind != kind) return fail(ErrorKind::InvalidData, "invalid remote helper response kind");
  return {};
}

Result<HelperFrame> helper_response_expect(HelperFrame frame, FrameKind kind, uint32_t id) {
  MORVA_CHECK(helper_response_check(frame, kind, id));
  return frame;
}

Status stream_chunk_frame_verify(const HelperFrame& frame, const StreamCursor& cursor) {
  MORVA_CHECK(helper_response_check(frame, FrameKind::StreamChunk, cursor.request_id));
  // The distance to the end without sign: a cursor at or past its end bounds
  // the chunk by the read length.
  uint64_t distance = cursor.end > cursor.offset ? cursor.end - cursor.offset : cursor.read_length;
  uint64_t bound = std::min(distance, cursor.read_length) + kStreamChunkCheckExtra;
  const auto& p = frame.payload;
  if (p.size() < 18 || p.size() > bound || helper_protocol::read_be64(p.data()) != cursor.offset)
    return fail(ErrorKind::InvalidData, "invalid device stream offset or frame bound");
  return {};
}

Result<HelperFrame> stream_chunk_frame_check(HelperFrame frame, const StreamCursor& cursor) {
  MORVA_CHECK(stream_chunk_frame_verify(frame, cursor));
  return frame;
}

Status stream_end_marker_check(const HelperFrame& frame, uint64_t end_offset, uint32_t request_id) {
  MORVA_CHECK(helper_response_check(frame, FrameKind::StreamEnd, request_id));
  if (frame.payload.size() != 8 || helper_protocol::read_be64(frame.payload.data()) != end_offset)
    return fail(ErrorKind::InvalidData, "invalid device stream end marker");
  return {};
}

uint64_t retry_backoff_delay(const ProgressEventSink& events, uint8_t attempt, uint8_t limit, uint8_t reason,
                             const FrameTiming& timing) {
  unsigned n = attempt == 0 ? 1 : attempt;
  uint64_t delay = uint64_t{1} << std::min(n - 1, 4u);
  // The event names the instant of the next attempt, so a countdown can count.
  const SteadyTime next_attempt = timing.now() + timing.backoff_unit * delay;
  events.send(progress::RetryBackoff{next_attempt, delay, reason, attempt, limit});
  return delay;
}

Status retry_backoff_wait(const std::atomic<bool>* cancel, const ProgressEventSink& events, uint8_t attempt,
                          uint8_t limit, uint8_t reason, const FrameTiming& timing) {
  ReceiveGuard guard;
  guard.cancel = cancel;
  guard.cancel_message = "SSH retry cancelled";
  if (auto e = guard.flag_error()) return fail(std::move(*e));
  uint64_t delay = retry_backoff_delay(events, attempt, limit, reason, timing);
  return guarded_pause(timing.backoff_unit * delay, guard, timing);
}

bool error_is_connection_loss(const Error& error) {
  switch (error_effective_kind(error)) {
    case ErrorKind::ConnectionRefused:
    case ErrorKind::ConnectionReset:
    case ErrorKind::ConnectionAborted:
    case ErrorKind::NotConnected:
    case ErrorKind::BrokenPipe:
    case ErrorKind::TimedOut:
    case ErrorKind::UnexpectedEof: return true;
    default: return false;
  }
}

}  // namespace morva::ssh
