#include "helper_protocol/payload_codec.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/byte_order.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "helper_protocol/frame.hpp"
#include "helper_protocol/payload_json.hpp"

namespace morva::helper_protocol {
namespace {

using nlohmann::json;

constexpr std::string_view kOverLimit = "SSH helper JSON payload exceeds frame limit";

PayloadBytes bytes_of(const std::string& text) { return PayloadBytes(text.begin(), text.end()); }

Result<PayloadBytes> text_encode(std::string text) {
  if (text.size() > kFramePayloadLimit) return fail(ErrorKind::InvalidInput, std::string(kOverLimit));
  return bytes_of(text);
}

// One JSON object whose members `write_members` writes, as a payload.
template <typename WriteMembers>
Result<PayloadBytes> object_encode(WriteMembers&& write_members) {
  std::string text;
  JsonObjectWriter w(text);
  write_members(w);
  const Status written = w.finish();
  if (!written) return fail(ErrorKind::InvalidInput, written.error().message());
  return text_encode(std::move(text));
}

Result<json> payload_parse(std::span<const std::uint8_t> payload) {
  if (payload.size() > kFramePayloadLimit) return fail(ErrorKind::InvalidData, std::string(kOverLimit));
  StrictJsonLimits limits;
  limits.max_bytes = kFramePayloadLimit;
  return strict_json_parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), limits);
}

void put_be(PayloadBytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Status path_text_check(const std::string& path) {
  if (!utf8_is_valid(path)) return fail(ErrorKind::InvalidData, "path is not UTF-8");
  if (path.find('\0') != std::string::npos) return fail(ErrorKind::InvalidData, "NUL in path");
  return {};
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

Result<ReadDeviceRequest> read_request_deserialize(const json& value) {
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

// The RemoteDisk under "disk" of the two disk requests.
Result<RemoteDisk> disk_request_decode(std::span<const std::uint8_t> payload, std::string_view struct_name,
                                       bool refuse_unknown) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, struct_name, {"disk"}, refuse_unknown));
  return remote_disk_deserialize(*MORVA_TRY(f.require(0)));
}

}  // namespace

Result<PayloadBytes> helper_path_encode(std::string_view path) {
  if (path.empty() || path.size() > kPathMaxBytes || path.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "invalid helper path");
  PayloadBytes out;
  out.reserve(path.size() + 2);
  put_be(out, path.size(), 2);
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

Result<std::string> helper_path_decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return fail(ErrorKind::InvalidData, "truncated path");
  const std::size_t len = (std::size_t{payload[0]} << 8) | payload[1];
  if (len == 0 || len > kPathMaxBytes || payload.size() != len + 2)
    return fail(ErrorKind::InvalidData, "invalid path length");
  std::string path(reinterpret_cast<const char*>(payload.data() + 2), len);
  MORVA_CHECK(path_text_check(path));
  return path;
}

Result<PayloadBytes> source_read_request_encode(const SourceReadRequest& r) {
  PayloadBytes out = MORVA_TRY(helper_path_encode(r.path));
  put_be(out, r.offset, 8);
  put_be(out, r.length, 4);
  out.push_back(r.codec);
  put_be(out, static_cast<std::uint32_t>(r.level), 4);
  out.push_back(r.checksum ? 1 : 0);
  return out;
}

Result<SourceReadRequest> source_read_request_decode(std::span<const std::uint8_t> payload) {
  if (payload.size() < 20) return fail(ErrorKind::InvalidData, "truncated read request");
  const std::size_t len = (std::size_t{payload[0]} << 8) | payload[1];
  if (len == 0 || len > kPathMaxBytes || payload.size() != len + 20)
    return fail(ErrorKind::InvalidData, "invalid read request length");
  SourceReadRequest r;
  r.path.assign(reinterpret_cast<const char*>(payload.data() + 2), len);
  MORVA_CHECK(path_text_check(r.path));
  const std::uint8_t* p = payload.data() + 2 + len;
  r.offset = load_be_u64(p);
  r.length = load_be_u32(p + 8);
  r.codec = p[12];
  r.level = static_cast<std::int32_t>(load_be_u32(p + 13));
  const std::uint8_t flag = p[17];
  if (flag > 1) return fail(ErrorKind::InvalidData, "invalid checksum flag");
  r.checksum = flag == 1;
  return r;
}

Result<PayloadBytes> remote_disk_json_write(const RemoteDisk& disk) {
  return object_encode([&](JsonObjectWriter& w) { remote_disk_members_write(w, disk); });
}

Result<RemoteDisk> remote_disk_decode(std::span<const std::uint8_t> payload) {
  return remote_disk_deserialize(MORVA_TRY(payload_parse(payload)));
}

Result<PayloadBytes> remote_disk_request_encode(const RemoteDisk& disk) {
  return object_encode([&](JsonObjectWriter& w) { remote_disk_serialize_entry(w, "disk", disk); });
}

Result<OpenDeviceRequest> open_device_request_decode(std::span<const std::uint8_t> payload) {
  return OpenDeviceRequest{MORVA_TRY(disk_request_decode(payload, "OpenDeviceRequest", false))};
}

Result<PrepareUsbTransportRequest> prepare_usb_request_decode(std::span<const std::uint8_t> payload) {
  return PrepareUsbTransportRequest{MORVA_TRY(disk_request_decode(payload, "PrepareUsbTransportRequest", true))};
}

Result<PayloadBytes> read_device_request_encode(const ReadDeviceRequest& r) {
  return object_encode([&](JsonObjectWriter& w) { read_request_members(w, r); });
}

Result<ReadDeviceRequest> read_device_request_decode(std::span<const std::uint8_t> payload) {
  return read_request_deserialize(MORVA_TRY(payload_parse(payload)));
}

Result<PayloadBytes> stream_device_request_encode(const StreamDeviceRequest& r) {
  return object_encode([&](JsonObjectWriter& w) {
    JsonObjectWriter read = w.member_object("read");
    read_request_members(read, r.read);
    (void)read.finish();
    w.member_u64("total_length", r.total_length);
    if (r.remote_buffer_mib) w.member_u64("remote_buffer_mib", *r.remote_buffer_mib);
  });
}

Result<StreamDeviceRequest> stream_device_request_decode(std::span<const std::uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, "StreamDeviceRequest", {"read", "total_length", "remote_buffer_mib"},
                                        /*refuse_unknown=*/true));
  StreamDeviceRequest r;
  r.read = MORVA_TRY(read_request_deserialize(*MORVA_TRY(f.require(0))));
  r.total_length = MORVA_TRY(f.u64(1));
  r.remote_buffer_mib = MORVA_TRY(f.opt_u32(2));
  return r;
}

Result<PayloadBytes> speed_test_request_encode(std::uint8_t duration_seconds) {
  return object_encode([&](JsonObjectWriter& w) { w.member_u64("duration_seconds", duration_seconds); });
}

Result<SpeedTestRequest> speed_test_request_decode(std::span<const std::uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, "SpeedTestRequest", {"duration_seconds"}, /*refuse_unknown=*/true));
  return SpeedTestRequest{MORVA_TRY(f.u8(0))};
}

Result<PayloadBytes> inventory_reply_encode(const std::vector<RemoteDisk>& records) {
  if (records.size() > kInventoryMaxRecords)
    return fail(ErrorKind::InvalidInput, "remote disk inventory exceeds count limit");
  std::string text = "[";
  for (const auto& d : records) {
    if (text.size() > 1) text += ',';
    JsonObjectWriter w(text);
    remote_disk_members_write(w, d);
    const Status written = w.finish();
    if (!written) return fail(ErrorKind::InvalidInput, written.error().message());
  }
  text += ']';
  return text_encode(std::move(text));
}

Result<std::vector<RemoteDisk>> inventory_reply_decode(std::span<const std::uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  if (!v.is_array())
    return fail(ErrorKind::InvalidData, "invalid type: " + json_type_name(v) + ", expected a sequence");
  std::vector<RemoteDisk> disks;
  disks.reserve(std::min<std::size_t>(v.size(), kInventoryMaxRecords + 1));
  for (const auto& item : v) disks.push_back(MORVA_TRY(remote_disk_deserialize(item)));
  if (disks.size() > kInventoryMaxRecords)
    return fail(ErrorKind::InvalidData, "remote disk inventory exceeds count limit");
  return disks;
}

Result<PayloadBytes> device_opened_encode(const DeviceOpened& o) {
  return object_encode([&](JsonObjectWriter& w) {
    w.member_u64("handle_id", o.handle_id);
    w.member_string("source_id", o.source_id);
    w.member_u64("size_bytes", o.size_bytes);
    w.member_u64("logical_sector_bytes", o.logical_sector_bytes);
    w.member_string("prefix_fingerprint", o.prefix_fingerprint);
  });
}

Result<DeviceOpened> device_opened_decode(std::span<const std::uint8_t> payload) {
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

Result<PayloadBytes> capabilities_reply_encode(const HelperCapabilities& c) {
  return object_encode([&](JsonObjectWriter& w) {
    w.member_string("architecture", c.architecture);
    w.member_bool("aes_hardware", c.aes_hardware);
    w.member_bool("device_streaming", c.device_streaming);
    w.member_bool("continuous_device_streaming", c.continuous_device_streaming);
    w.member_bool("configurable_stream_buffer", c.configurable_stream_buffer);
  });
}

Result<HelperCapabilities> helper_capabilities_decode(std::span<const std::uint8_t> payload) {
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

Result<PayloadBytes> error_reply_encode(const HelperErrorPayload& p) {
  return object_encode([&](JsonObjectWriter& w) {
    w.member_string("code", p.code);
    w.member_string("message", p.message);
  });
}

Result<HelperErrorPayload> helper_error_payload_decode(std::span<const std::uint8_t> payload) {
  json v = MORVA_TRY(payload_parse(payload));
  auto f = MORVA_TRY(RecordFields::open(v, "HelperErrorPayload", {"code", "message"}, /*refuse_unknown=*/true));
  HelperErrorPayload e;
  e.code = MORVA_TRY(f.string(0));
  e.message = MORVA_TRY(f.string(1));
  return e;
}

}  // namespace morva::helper_protocol
