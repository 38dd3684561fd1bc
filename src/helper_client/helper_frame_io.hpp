// The client side of the helper's frames over a HelperChannel: sending a
// request under its deadline, reading replies with their limits, stall
// detection, retries and back-off, recognising text printed in place of frames,
// matching a reply to its request (or turning it into the helper's error), and
// checking the two frame kinds of a device stream.
//
// Nothing here keeps state between calls. A receive that is cancelled, timed
// out or failed leaves the channel at an unknown position: the caller drains
// the stream or drops the channel. Stalls: a read that gets no byte for the
// stall time (5 s) is retried after a back-off of 1, 2, 4, 8 and 16 s; the
// sixth stall in a row fails. The counter lives for one buffer fill, so the
// header and the payload of a frame are counted separately, and one arriving
// byte resets it (event 14).
//
// Not here: payload contents (helper_payload_codec.hpp), the receiver thread
// (stream_receiver.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "helper_client/transport_wait.hpp"
#include "helper_protocol/frame.hpp"
#include "ssh/helper_channel.hpp"
#include "ssh/progress_event.hpp"

namespace morva::ssh {

using helper_protocol::FrameKind;
using helper_protocol::helper_frame_decode;
using helper_protocol::HelperFrame;
using helper_protocol::kFrameHeaderBytes;
using helper_protocol::kFramePayloadLimit;

// Payload bytes of a chunk frame beyond its read length (offset, flag, digest
// and chunk header, with room to spare), and the limit of an end frame.
inline constexpr uint64_t kStreamChunkReceiveExtra = 65'664;
inline constexpr uint64_t kStreamChunkCheckExtra = 65'600;
inline constexpr uint32_t kStreamEndReceiveLimit = 128;
// Text printed in place of frames: at most this much is collected, in reads of
// at most 512 bytes.
inline constexpr size_t kHelperTextMaxBytes = 8192;
inline constexpr size_t kHelperTextReadBytes = 512;

// The client's position in a running device stream.
struct StreamCursor {
  uint64_t offset = 0;       // next expected source offset
  uint64_t end = 0;          // exclusive
  uint64_t read_length = 0;  // length of one chunk request
  uint32_t request_id = 0;
  int32_t level = 0;
  uint8_t codec = 0;
  uint8_t checksum = 0;
  // The length of the chunk the cursor expects: min(end - offset, read length).
  uint64_t chunk_length() const { return offset >= end ? 0 : std::min(end - offset, read_length); }
  void advance() { offset += chunk_length(); }
  bool at_end() const { return offset >= end; }
  bool operator==(const StreamCursor&) const = default;
};

// The payload of a receive stopped by its own cancel flag ("SSH receive
// cancelled"), so that a caller tells it from the stops of its other steps.
struct ReceiveCancelled {};

// The payload of the helper's error reply (a frame of kind 0xff): the code it
// gave, empty when the payload was not a HelperErrorPayload.
struct HelperRefusal {
  std::string code;
};

// The flags and deadline a wait observes, in the order they are tested.
struct ReceiveGuard {
  const std::atomic<bool>* cancel = nullptr;
  // The text of a stop by `cancel`; none: the receive's own, interrupted "SSH
  // receive cancelled" carrying ReceiveCancelled.
  std::optional<std::string_view> cancel_message;
  const std::atomic<bool>* stop = nullptr;
  std::string_view stop_message = "wire receive cancelled";
  std::optional<SteadyTime> deadline;  // tested after a poll that brought nothing

  // The error of the first set flag.
  std::optional<Error> flag_error() const;
};

// One frame as one buffer written until all of it is accepted. Refuses a
// payload above the limit before writing ("SSH helper frame exceeds limit");
// no room before the deadline: timed out "SSH operation timed out"; a write
// that takes nothing: write zero.
Status helper_frame_send(HelperChannel& channel, const HelperFrame& frame, const FrameTiming& timing = {});

// Fills the whole buffer (see the file comment for the stall rules).
Status stalled_read_exact(HelperChannel& channel, std::span<uint8_t> buffer, const ProgressEventSink& events,
                          const ReceiveGuard& guard, const FrameTiming& timing = {});

// Exactly one frame whose payload is at most `limit` bytes (never more than the
// frame limit); the limit is tested on the header before the payload is read.
Result<HelperFrame> helper_frame_read(HelperChannel& channel, uint32_t limit, const ProgressEventSink& events,
                                      const ReceiveGuard& guard, const FrameTiming& timing = {});

// The next frame with the general limit; a set cancel flag: interrupted
// "SSH receive cancelled" (with ReceiveCancelled).
Result<HelperFrame> helper_frame_receive(HelperChannel& channel, const ProgressEventSink& events,
                                         const std::atomic<bool>* cancel, const FrameTiming& timing = {});

// The same bounded by an absolute deadline: timed out "SSH operation timed out"
// when no frame is complete by then (a frame already there is still taken).
Result<HelperFrame> helper_frame_receive_until(SteadyTime deadline, HelperChannel& channel,
                                               const ProgressEventSink& events, const std::atomic<bool>* cancel,
                                               const FrameTiming& timing = {});

// The next chunk frame of a stream, checked with stream_chunk_frame_check.
// Tested in order: the operation flag ("SSH operation cancelled"), the stop
// flag ("wire receive cancelled"), then the channel.
Result<HelperFrame> stream_chunk_receive(const std::atomic<bool>* operation_cancel, const std::atomic<bool>* stop,
                                         HelperChannel& channel, const StreamCursor& cursor,
                                         const ProgressEventSink& events, const FrameTiming& timing = {});

// The end frame of a stream (limit 128), checked with stream_end_marker_check.
Status stream_end_receive(const std::atomic<bool>* operation_cancel, const std::atomic<bool>* stop,
                          HelperChannel& channel, const StreamCursor& cursor, const ProgressEventSink& events,
                          const FrameTiming& timing = {});

// Accepts `frame` as the answer of kind `kind` to request `id`. Tested in
// order: the id ("invalid remote helper response id", also for an error
// frame), an error frame (the helper's error), the kind.
Result<HelperFrame> helper_response_expect(HelperFrame frame, FrameKind kind, uint32_t id);
// The same checks on a frame that stays where it is.
Status helper_response_check(const HelperFrame& frame, FrameKind kind, uint32_t id);

// The error value of an error frame's payload: more than 1,024 bytes is
// refused unread; a HelperErrorPayload gives permission denied for the code
// "permission_denied" and other for any other code; anything else is kind other
// with the payload as text. "remote helper error: {cleaned text}", carrying
// HelperRefusal.
Error helper_error_from_payload(std::span<const uint8_t> payload);

// A chunk frame of the cursor's stream: kind 0x8a, the request id, a payload
// of 18 to min(end - offset, read length) + 65,600 bytes beginning with the
// expected offset. Otherwise invalid data "invalid device stream offset or
// frame bound".
Result<HelperFrame> stream_chunk_frame_check(HelperFrame frame, const StreamCursor& cursor);
Status stream_chunk_frame_verify(const HelperFrame& frame, const StreamCursor& cursor);

// The end frame: kind 0x8b, the request id, 8 bytes holding `end_offset`.
// Otherwise invalid data "invalid device stream end marker".
Status stream_end_marker_check(const HelperFrame& frame, uint64_t end_offset, uint32_t request_id);

// The back-off of attempt n in seconds, 2^min(n - 1, 4) (attempt 0 counts as
// 1), after sending event 13 with the instant the next attempt is due (now
// plus that many back-off units). Does not wait.
uint64_t retry_backoff_delay(const ProgressEventSink& events, uint8_t attempt, uint8_t limit, uint8_t reason,
                             const FrameTiming& timing = {});

// retry_backoff_delay and then the wait. A cancel flag set before or during
// the wait: interrupted "SSH retry cancelled".
Status retry_backoff_wait(const std::atomic<bool>* cancel, const ProgressEventSink& events, uint8_t attempt,
                          uint8_t limit, uint8_t reason, const FrameTiming& timing = {});

// True exactly for the kinds that mean a lost connection (refused, reset,
// aborted, not connected, broken pipe, timed out, unexpected end); the kind of
// an operating-system code counts when the error has one.
bool error_is_connection_loss(const Error& error);

// A duration in the short form of messages: "5s", "250ms".
std::string short_duration_text(std::chrono::milliseconds duration);

}  // namespace morva::ssh
