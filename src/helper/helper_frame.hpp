// The helper's frame protocol: the 12-byte big-endian frame header, the frame
// kinds, the frame writer over the helper's standard output and the incremental
// frame reader over its standard input.
//
// Header layout: version u16 (1), kind u8, flags u8 (0), id u32, payload length
// u32, then the payload. The id is never checked: replies echo it unchanged.
// Payload contents live in helper_payloads.hpp.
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

namespace morva::helper {

inline constexpr uint16_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderBytes = 12;
// 16 MiB plus 65,588 bytes: the largest stream chunk (offset, checksum flag,
// digest and a whole transport chunk) fits.
inline constexpr uint32_t kFramePayloadLimit = 16'842'804;
inline constexpr size_t kReaderInitialCapacity = 65'548;
inline constexpr size_t kReaderMaxReadBytes = 16'384;
inline constexpr std::chrono::milliseconds kStopFlagPeriod{20};

enum class FrameKind : uint8_t {
  SourceStat = 0x01,
  SourceRead = 0x02,
  Inventory = 0x03,
  OpenDevice = 0x04,
  ReadDevice = 0x05,
  Capabilities = 0x06,
  SpeedTest = 0x07,
  StreamDevice = 0x08,
  StreamDeviceContinuous = 0x09,
  SourceStatReply = 0x81,
  DataReply = 0x82,
  InventoryReply = 0x83,
  DeviceOpened = 0x84,
  CapabilitiesReply = 0x85,
  SpeedTestStarted = 0x86,
  SpeedTestData = 0x87,
  SpeedTestEnd = 0x88,
  StreamAccepted = 0x89,
  StreamChunk = 0x8a,
  StreamEnd = 0x8b,
  Error = 0xff,
};

// True for the kinds a client sends to the helper (0x01 to 0x09).
bool frame_kind_is_request(FrameKind kind);

struct HelperFrame {
  FrameKind kind{};
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

Result<FrameKind> frame_kind_decode(uint8_t byte);

// The 12 header bytes of a frame with `payload_length` bytes of payload.
// Refuses a length above the limit with "SSH helper frame exceeds limit".
Result<std::array<uint8_t, kFrameHeaderBytes>> frame_header_encode(FrameKind kind, uint32_t id,
                                                                   size_t payload_length);

// Checks a complete header followed by its payload and returns the frame.
// Bytes after the declared payload are ignored.
Result<HelperFrame> frame_header_decode(std::span<const uint8_t> bytes);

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
