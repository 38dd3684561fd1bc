// The frame of the helper protocol, one rule set for the helper and the client.
//
// Header, every integer big-endian:
//   offset 0  version u16 (1)
//   offset 2  kind u8 (FrameKind)
//   offset 3  flags u8 (0, reserved)
//   offset 4  id u32 (chosen by the client; a reply carries the id it answers)
//   offset 8  payload length u32, at most 16,842,804
// then the payload. 16,842,804 is 16 MiB + 65,600 - 12: a whole frame is at
// most 16 MiB + 65,600 bytes.
//
// Holds the kinds, the limits, the header writer and the decoder with its
// checks in their fixed order. Not here: reading or writing a descriptor or a
// channel (helper/helper_frame.hpp for the helper, ssh/helper_frame_io.hpp for
// the client), payload contents (payloads.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/byte_order.hpp"
#include "core/error.hpp"

namespace morva::helper_protocol {

inline constexpr uint16_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderBytes = 12;
// 16 MiB plus 65,588 bytes: the largest stream chunk (offset, checksum flag,
// digest and a whole transport chunk) fits.
inline constexpr uint32_t kFramePayloadLimit = 16'842'804;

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

// The kind a byte names: 0x01-0x09, 0x81-0x8b and 0xff; otherwise invalid data
// "unknown SSH helper frame kind".
Result<FrameKind> frame_kind_decode(uint8_t byte);

// The 12 header bytes of a frame with `payload_length` bytes of payload.
// Refuses a length above the limit with invalid input "SSH helper frame exceeds limit".
Result<std::array<uint8_t, kFrameHeaderBytes>> frame_header_encode(FrameKind kind, uint32_t id,
                                                                   size_t payload_length);

// The frame `bytes` begins with; bytes after its payload are ignored. The
// checks run in this order, the first that fails decides:
//   fewer than 12 bytes                 unexpected end "failed to fill whole buffer"
//   version not 1                       invalid data "unsupported SSH helper protocol version"
//   flags not 0                         invalid data "nonzero reserved frame flags"
//   length above the limit              invalid data "SSH helper frame exceeds limit"
//   unknown kind                        invalid data "unknown SSH helper frame kind"
//   fewer than 12 + length bytes        unexpected end "failed to fill whole buffer"
Result<HelperFrame> helper_frame_decode(std::span<const uint8_t> bytes);

// Big-endian readers of the header's and payloads' integers.
inline uint32_t read_be32(const uint8_t* p) { return load_be_u32(p); }
inline uint64_t read_be64(const uint8_t* p) { return load_be_u64(p); }

}  // namespace morva::helper_protocol
