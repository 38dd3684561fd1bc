#include "ssh/helper_payload_codec.hpp"

#include <string_view>

#include "core/strict_json.hpp"
#include "helper_protocol/frame.hpp"
#include "ssh/helper_frame_io.hpp"

namespace morva::ssh {
namespace {

using helper_protocol::JsonObjectWriter;
using helper_protocol::kFramePayloadLimit;
using helper_protocol::RecordFields;
using nlohmann::json;

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// One JSON object whose members `write_members` writes, as a request payload.
template <typename WriteMembers>
Result<std::vector<uint8_t>> object_encode(WriteMembers&& write_members) {
  std::string text;
  JsonObjectWriter w(text);
  write_members(w);
  const Status written = w.finish();
  if (!written) return fail(ErrorKind::InvalidInput, written.error().message());
  if (text.size() > kFramePayloadLimit)
    return fail(ErrorKind::InvalidInput, "SSH helper JSON payload exceeds frame limit");
  return bytes_of(text);
}

Result<json> payload_parse(std::span<const uint8_t> payload) {
  if (payload.size() > kFramePayloadLimit)
    return fail(ErrorKind::InvalidData, "SSH helper JSON payload exceeds frame limit");
  StrictJsonLimits limits;
  limits.max_bytes = kFramePayloadLimit;
  return strict_json_parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), limits);
}

void read_request_members(JsonObjectWriter& w, const ReadDeviceRequest& r) {
  w.member_u64("handle_id", r.handle_id);
  w.member_string("source_id", r.source_id);
  w.member_string("prefix_fingerprint", r.prefix_fingerprint);
  w.member_u64("offset", r.offset);
  w.member_u64("length", r.length);
  w.member_u64("codec", r.codec);
  w.member_i64("level", r.level);
  w.member_bool("checksum", r.checksum);
}

}  // namespace

Result<std::vector<uint8_t>> speed_test_request_encode(uint8_t duration_seconds) {
  return object_encode([&](JsonObjectWriter& w) { w.member_u64("duration_seconds", duration_seconds); });
}

Result<std::vector<uint8_t>> helper_path_encode(std::string_view path) {
  if (path.empty() || path.size() > helper_protocol::kPathMaxBytes || path.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "invalid helper path");
  std::vector<uint8_t> out;
  out.reserve(path.size() + 2);
  out.push_back(static_cast<uint8_t>(path.size() >> 8));
  out.push_back(static_cast<uint8_t>(path.size()));
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

Result<std::vector<uint8_t>> remote_disk_request_encode(const RemoteDisk& disk) {
  return object_encode([&](JsonObjectWriter& w) { helper_protocol::remote_disk_serialize_entry(w, "disk", disk); });
}

void read_device_request_serialize(JsonObjectWriter& writer, std::string_view key, const ReadDeviceRequest& r) {
  JsonObjectWriter o = writer.member_object(key);
  read_request_members(o, r);
  (void)o.finish();
}

Result<std::vector<uint8_t>> read_device_request_encode(const ReadDeviceRequest& r) {
  return object_encode([&](JsonObjectWriter& w) { read_request_members(w, r); });
}

Result<std::vector<uint8_t>> stream_device_request_encode(const StreamDeviceRequest& r) {
  return object_encode([&](JsonObjectWriter& w) {
    read_device_request_serialize(w, "read", r.read);
    w.member_u64("total_length", r.total_length);
    if (r.remote_buffer_mib) w.member_u64("remote_buffer_mib", *r.remote_buffer_mib);
  });
}

StreamDeviceRequest stream_request_clone(const StreamDeviceRequest& request) { return request; }

Result<std::vector<RemoteDisk>> inventory_reply_decode(std::span<const uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  if (!v.is_array())
    return fail(ErrorKind::InvalidData, "invalid type: " + helper_protocol::json_type_name(v) + ", expected a sequence");
  std::vector<RemoteDisk> disks;
  disks.reserve(std::min<size_t>(v.size(), helper_protocol::kInventoryMaxRecords + 1));
  for (const auto& item : v) disks.push_back(MORVA_TRY(helper_protocol::remote_disk_deserialize(item)));
  if (disks.size() > helper_protocol::kInventoryMaxRecords)
    return fail(ErrorKind::InvalidData, "remote disk inventory exceeds count limit");
  return disks;
}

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

Result<DeviceOpened> device_opened_decode(std::span<const uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(
      v, "DeviceOpened", {"handle_id", "source_id", "size_bytes", "logical_sector_bytes", "prefix_fingerprint"}));
  DeviceOpened o;
  o.handle_id = MORVA_TRY(f.u32(0));
  o.source_id = MORVA_TRY(f.string(1));
  o.size_bytes = MORVA_TRY(f.u64(2));
  o.logical_sector_bytes = MORVA_TRY(f.u32(3));
  o.prefix_fingerprint = MORVA_TRY(f.string(4));
  return o;
}

Result<HelperCapabilities> helper_capabilities_decode(std::span<const uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, "HelperCapabilities",
                                        {"architecture", "aes_hardware", "device_streaming",
                                         "continuous_device_streaming", "configurable_stream_buffer"}));
  HelperCapabilities c;
  c.architecture = MORVA_TRY(f.string(0));
  c.aes_hardware = MORVA_TRY(f.boolean(1));
  c.device_streaming = MORVA_TRY(f.opt_bool(2)).value_or(false);
  c.continuous_device_streaming = MORVA_TRY(f.opt_bool(3)).value_or(false);
  c.configurable_stream_buffer = MORVA_TRY(f.opt_bool(4)).value_or(false);
  return c;
}

Result<HelperErrorPayload> helper_error_payload_decode(std::span<const uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, "HelperErrorPayload", {"code", "message"}, /*refuse_unknown=*/true));
  HelperErrorPayload e;
  e.code = MORVA_TRY(f.string(0));
  e.message = MORVA_TRY(f.string(1));
  return e;
}

Result<ReadDeviceRequest> read_device_request_deserialize(const json& value) {
  auto f = MORVA_TRY(RecordFields::open(value, "ReadDeviceRequest",
                                        {"handle_id", "source_id", "prefix_fingerprint", "offset", "length", "codec",
                                         "level", "checksum"}));
  ReadDeviceRequest r;
  r.handle_id = MORVA_TRY(f.u32(0));
  r.source_id = MORVA_TRY(f.string(1));
  r.prefix_fingerprint = MORVA_TRY(f.string(2));
  r.offset = MORVA_TRY(f.u64(3));
  r.length = MORVA_TRY(f.u32(4));
  r.codec = MORVA_TRY(f.u8(5));
  r.level = MORVA_TRY(f.i32(6));
  r.checksum = MORVA_TRY(f.boolean(7));
  return r;
}

Result<StreamDeviceRequest> stream_device_request_decode(std::span<const uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, "StreamDeviceRequest", {"read", "total_length", "remote_buffer_mib"},
                                        /*refuse_unknown=*/true));
  StreamDeviceRequest r;
  r.read = MORVA_TRY(read_device_request_deserialize(*MORVA_TRY(f.require(0))));
  r.total_length = MORVA_TRY(f.u64(1));
  r.remote_buffer_mib = MORVA_TRY(f.opt_u32(2));
  return r;
}

Status stream_ack_receive(const helper_protocol::HelperFrame& frame, uint32_t request_id,
                          const StreamDeviceRequest& sent) {
  MORVA_CHECK(helper_response_check(frame, helper_protocol::FrameKind::StreamAccepted, request_id));
  StreamDeviceRequest ack = MORVA_TRY(stream_device_request_decode(frame.payload));
  if (!(ack == sent)) return fail(ErrorKind::InvalidData, "device stream acknowledgement mismatch");
  return {};
}

Result<RemoteBlock> data_reply_decode(std::span<const uint8_t> payload, TransportCodec expected_codec,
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
  if (expected_codec != TransportCodec::Raw && decoded.data.size() == kImageFrameBytes) {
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
