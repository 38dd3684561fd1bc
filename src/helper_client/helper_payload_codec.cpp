#include "helper_client/helper_payload_codec.hpp"

#include <string_view>

#include "helper_client/helper_frame_io.hpp"
#include "helper_protocol/frame.hpp"

namespace morva::ssh {
StreamDeviceRequest stream_request_clone(const StreamDeviceRequest& request) { return request; }

namespace {

constexpr size_t kListedPathMaxBytes = 255;
constexpr size_t kShownPathMaxChars = 64;

bool plain_device_path(std::string_view path) {
  constexpr std::string_view prefix = "/dev/";
  if (!path.starts_with(prefix) || path.size() > kListedPathMaxBytes) return false;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty()) return false;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == ':' || c == '-';
      if (!word) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string shown_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    std::string piece;
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      piece = static_cast<char>(c);
    } else {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
    }
    if (out.size() + piece.size() > kShownPathMaxChars) return out + "...";
    out += piece;
  }
  return out;
}

// Why a disk may not be listed; nothing when it may.
std::optional<std::string_view> listing_refusal(const RemoteDisk& d) {
  if (!plain_device_path(d.path)) return "its path is not a plain /dev/ name";
  if (d.logical_sector_bytes != 512 && d.logical_sector_bytes != 4096) return "its sector size is not 512 or 4096 bytes";
  if (d.size_bytes % d.logical_sector_bytes != 0 || d.size_bytes >= (uint64_t{1} << 63))
    return "its size is not a whole number of sectors below 2^63 bytes";
  return std::nullopt;
}

}  // namespace

InventoryScreen inventory_screen(std::vector<RemoteDisk> disks) {
  InventoryScreen out;
  for (auto& d : disks) {
    if (auto why = listing_refusal(d)) {
      out.refused.push_back("Remote disk refused: " + shown_path(d.path) + " (" + std::string(*why) + ")");
      continue;
    }
    out.listed.push_back(std::move(d));
  }
  return out;
}

Status stream_ack_receive(const helper_protocol::HelperFrame& frame, uint32_t request_id,
                          const StreamDeviceRequest& sent) {
  MORVA_CHECK(helper_response_check(frame, helper_protocol::FrameKind::StreamAccepted, request_id));
  StreamDeviceRequest ack = MORVA_TRY(stream_device_request_decode(frame.payload));
  if (!(ack == sent)) return fail(ErrorKind::InvalidData, "device stream acknowledgement mismatch");
  return {};
}

Result<RemoteBlock> data_reply_decode(std::span<const uint8_t> payload, helper_protocol::TransportCodec expected_codec,
                                      uint8_t expected_checksum, uint64_t max_decoded_bytes, uint64_t offset,
                                      int32_t level) {
  if (payload.empty()) return fail(ErrorKind::InvalidData, "empty remote data response");
  uint8_t flag = payload[0];
  if (flag > 1) return fail(ErrorKind::InvalidData, "invalid response checksum flag");
  if (flag != expected_checksum || payload.size() < (flag == 1 ? 42u : 10u))
    return fail(ErrorKind::InvalidData, "remote checksum envelope mismatch");
  const size_t chunk_at = flag == 1 ? 33 : 1;
  auto chunk = payload.subspan(chunk_at);
  auto decoded = MORVA_TRY(helper_protocol::transport_chunk_decode(chunk));
  if (decoded.codec != expected_codec || decoded.data.empty() || decoded.data.size() > max_decoded_bytes)
    return fail(ErrorKind::InvalidData, "remote decoded block length or codec mismatch");
  RemoteBlock block;
  if (flag == 1) {
    Sha256Digest digest = sha256(decoded.data);
    if (!std::equal(digest.begin(), digest.end(), payload.begin() + 1))
      return fail(ErrorKind::InvalidData, "remote block SHA-256 mismatch");
    block.data_digest = digest;
  }
  block.offset = offset;
  block.codec = expected_codec;
  block.level = level;
  // Only a block that can be stored as an image frame keeps its encoded bytes:
  // nobody takes them otherwise, and a raw block's copy is the whole block again.
  if (expected_codec != helper_protocol::TransportCodec::Raw && decoded.data.size() == kImageFrameBytes) {
    block.encoded.assign(chunk.begin() + helper_protocol::kTransportChunkHeaderBytes, chunk.end());
    block.frame_codec = expected_codec;
    block.frame_digest = sha256(block.encoded);
  }
  block.data = std::make_shared<const std::vector<uint8_t>>(std::move(decoded.data));
  return block;
}

bool remote_disk_identity_eq(const RemoteDisk& candidate, const RemoteDisk& selected) {
  if (candidate.serial != selected.serial) return false;
  if (candidate.model != selected.model) return false;
  if (candidate.size_bytes != selected.size_bytes) return false;
  if (candidate.logical_sector_bytes != selected.logical_sector_bytes) return false;
  if (candidate.prefix_fingerprint != selected.prefix_fingerprint) return false;
  if (!candidate.connection) return false;
  if (!candidate.connection->bus || *candidate.connection->bus == ConnectionBus::Unknown) return false;
  if (!selected.connection) return false;
  if (candidate.connection->bus != selected.connection->bus) return false;
  if (selected.connection->vendor_id && candidate.connection->vendor_id != selected.connection->vendor_id)
    return false;
  if (selected.connection->product_id && candidate.connection->product_id != selected.connection->product_id)
    return false;
  return true;
}

bool remote_disk_matches_source(const DeviceOpened& source, const RemoteDisk& disk) {
  return source.source_id == disk.source_id && source.prefix_fingerprint == disk.prefix_fingerprint &&
         source.size_bytes == disk.size_bytes && source.logical_sector_bytes == disk.logical_sector_bytes;
}

}  // namespace morva::ssh
