// The helper's side of the frame protocol: the frame writer over the helper's
// standard output and the incremental frame reader over its standard input.
//
// The header, kinds and limits are the shared ones of helper_protocol/frame.hpp.
// The id is never checked: replies echo it unchanged. Payload contents live in
// helper_payloads.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "helper_protocol/frame.hpp"

namespace morva::helper {

using helper_protocol::FrameKind;
using helper_protocol::HelperFrame;
using helper_protocol::frame_header_encode;
using helper_protocol::frame_kind_decode;
using helper_protocol::frame_kind_is_request;
using helper_protocol::helper_frame_decode;
using helper_protocol::kFrameHeaderBytes;
using helper_protocol::kFramePayloadLimit;
using helper_protocol::kFrameVersion;

inline constexpr size_t kReaderInitialCapacity = 65'548;
inline constexpr size_t kReaderMaxReadBytes = 16'384;
inline constexpr std::chrono::milliseconds kStopFlagPeriod{20};

// The writer of reply frames: one per process, over the standard output
// descriptor. Each frame is written whole (header and payload) and reaches the
// descriptor before write() returns, so every frame is flushed as it is written.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Nothing is written when the payload is over the limit.
  Status write(FrameKind kind, uint32_t id, std::span<const uint8_t> payload);
  // The frame's payload written in several pieces (for example a stream chunk's
  // offset before its data reply), so the pieces need not be joined first.
  Status write_parts(FrameKind kind, uint32_t id,
                     std::span<const std::span<const uint8_t>> parts);

 private:
  int fd_;
};

// The helper's input state. Reads never go past the frame being read, so no
// byte of a later request is consumed before it is needed.
class RequestReader {
 public:
  // Takes ownership of `fd` (a private duplicate of stdin).
  explicit RequestReader(int fd, uint32_t payload_limit = kFramePayloadLimit);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The next frame; nullopt when the input ended exactly at a frame boundary.
  // With a stop flag the flag is checked at least every `period`, and a set flag
  // fails with interrupted "stream preparation stopped".
  Result<std::optional<HelperFrame>> read(const std::atomic<bool>* stop = nullptr,
                                          std::chrono::milliseconds period = kStopFlagPeriod);

  bool at_end() const { return end_of_input_; }

 private:
  // Takes a whole frame off the front of the buffer once it is there.
  Result<std::optional<HelperFrame>> collect();

  int fd_;
  uint32_t limit_;
  std::vector<uint8_t> buffer_;
  bool bytes_pending_ = false;
  bool end_of_input_ = false;
};

}  // namespace morva::helper
