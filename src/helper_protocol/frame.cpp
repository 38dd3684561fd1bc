#include "helper_protocol/frame.hpp"

namespace morva::helper_protocol {

bool frame_kind_is_request(FrameKind kind) {
  auto v = static_cast<uint8_t>(kind);
  return v >= 0x01 && v <= 0x09;
}

Result<FrameKind> frame_kind_decode(uint8_t byte) {
  if ((byte >= 0x01 && byte <= 0x09) || (byte >= 0x81 && byte <= 0x8b) || byte == 0xff)
    return static_cast<FrameKind>(byte);
  return fail(ErrorKind::InvalidData, "unknown SSH helper frame kind");
}

Result<std::array<uint8_t, kFrameHeaderBytes>> frame_header_encode(FrameKind kind, uint32_t id,
                                                                   size_t payload_length) {
  if (payload_length > kFramePayloadLimit)
    return fail(ErrorKind::InvalidInput, "SSH helper frame exceeds limit");
  auto len = static_cast<uint32_t>(payload_length);
  return std::array<uint8_t, kFrameHeaderBytes>{
      0x00, 0x01, static_cast<uint8_t>(kind), 0x00,
      static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
      static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

Result<HelperFrame> helper_frame_decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderBytes)
    return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  uint16_t version = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  if (version != kFrameVersion)
    return fail(ErrorKind::InvalidData, "unsupported SSH helper protocol version");
  if (bytes[3] != 0) return fail(ErrorKind::InvalidData, "nonzero reserved frame flags");
  uint32_t length = read_be32(bytes.data() + 8);
  if (length > kFramePayloadLimit)
    return fail(ErrorKind::InvalidData, "SSH helper frame exceeds limit");
  FrameKind kind = MORVA_TRY(frame_kind_decode(bytes[2]));
  if (bytes.size() - kFrameHeaderBytes < length)
    return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  HelperFrame frame;
  frame.kind = kind;
  frame.id = read_be32(bytes.data() + 4);
  frame.payload.assign(bytes.begin() + kFrameHeaderBytes,
                       bytes.begin() + kFrameHeaderBytes + length);
  return frame;
}

}  // namespace morva::helper_protocol
