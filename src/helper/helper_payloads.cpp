#include "helper/helper_payloads.hpp"

#include "helper/helper_json.hpp"
#include "helper/helper_sysfs.hpp"

namespace morva::helper {
namespace {

uint64_t be_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t be_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

Status json_size_check(std::span<const uint8_t> payload) {
  if (payload.size() > kJsonPayloadLimit)
    return fail(ErrorKind::InvalidData, "SSH helper JSON payload exceeds frame limit");
  return {};
}

Result<ConnectionBus> bus_from(const std::string& word) {
  if (auto bus = connection_bus_from_word(word)) return *bus;
  return fail(ErrorKind::InvalidData,
              "unknown variant `" + word +
                  "`, expected one of `usb`, `nvme`, `sata`, `scsi`, `other`, `unknown`");
}
Result<UsbTransport> transport_from(const std::string& word) {
  if (auto t = usb_transport_from_word(word)) return *t;
  return fail(ErrorKind::InvalidData,
              "unknown variant `" + word + "`, expected one of `bulk_only`, `uas`, `unknown`");
}

Result<ConnectionInfo> connection_from_json(const Json& v) {
  auto obj = MORVA_TRY(JsonObject::from(v, "struct ConnectionInfo"));
  ConnectionInfo info;
  if (auto bus = MORVA_TRY(obj.opt_string("bus"))) info.bus = MORVA_TRY(bus_from(*bus));
  info.usb_speed_kbps = MORVA_TRY(obj.opt_u64("usb_speed_kbps"));
  info.usb_speed_is_lower_bound = MORVA_TRY(obj.opt_bool("usb_speed_is_lower_bound")).value_or(false);
  if (auto t = MORVA_TRY(obj.opt_string("active_transport")))
    info.active_transport = MORVA_TRY(transport_from(*t));
  info.vendor_id = MORVA_TRY(obj.opt_u16("vendor_id"));
  info.product_id = MORVA_TRY(obj.opt_u16("product_id"));
  return info;
}

Result<RemoteDisk> remote_disk_from_json(const Json& v) {
  auto obj = MORVA_TRY(JsonObject::from(v, "struct RemoteDisk"));
  RemoteDisk d;
  d.path = MORVA_TRY(obj.string("path"));
  d.size_bytes = MORVA_TRY(obj.u64("size_bytes"));
  d.logical_sector_bytes = MORVA_TRY(obj.u32("logical_sector_bytes"));
  d.model = MORVA_TRY(obj.opt_string("model"));
  d.serial = MORVA_TRY(obj.string("serial"));
  d.source_id = MORVA_TRY(obj.string("source_id"));
  d.prefix_fingerprint = MORVA_TRY(obj.string("prefix_fingerprint"));
  if (const Json* c = obj.find("connection"); c && !c->is_null())
    d.connection = MORVA_TRY(connection_from_json(*c));
  return d;
}

Result<ReadDeviceRequest> read_request_from_json(const Json& v) {
  auto obj = MORVA_TRY(JsonObject::from(v, "struct ReadDeviceRequest"));
  ReadDeviceRequest r;
  r.handle_id = MORVA_TRY(obj.u32("handle_id"));
  r.source_id = MORVA_TRY(obj.string("source_id"));
  r.prefix_fingerprint = MORVA_TRY(obj.string("prefix_fingerprint"));
  r.offset = MORVA_TRY(obj.u64("offset"));
  r.length = MORVA_TRY(obj.u32("length"));
  r.codec = MORVA_TRY(obj.u8("codec"));
  r.level = MORVA_TRY(obj.i32("level"));
  r.checksum = MORVA_TRY(obj.boolean("checksum"));
  return r;
}

OrderedJson connection_to_json(const ConnectionInfo& c) {
  OrderedJson j = OrderedJson::object();
  j["bus"] = c.bus ? OrderedJson(std::string(connection_bus_word(*c.bus))) : OrderedJson(nullptr);
  j["usb_speed_kbps"] = c.usb_speed_kbps ? OrderedJson(*c.usb_speed_kbps) : OrderedJson(nullptr);
  if (c.usb_speed_is_lower_bound) j["usb_speed_is_lower_bound"] = true;
  j["active_transport"] =
      c.active_transport ? OrderedJson(std::string(usb_transport_word(*c.active_transport))) : OrderedJson(nullptr);
  j["vendor_id"] = c.vendor_id ? OrderedJson(*c.vendor_id) : OrderedJson(nullptr);
  j["product_id"] = c.product_id ? OrderedJson(*c.product_id) : OrderedJson(nullptr);
  return j;
}

OrderedJson remote_disk_to_json(const RemoteDisk& d) {
  OrderedJson j = OrderedJson::object();
  j["path"] = d.path;
  j["size_bytes"] = d.size_bytes;
  j["logical_sector_bytes"] = d.logical_sector_bytes;
  j["model"] = d.model ? OrderedJson(*d.model) : OrderedJson(nullptr);
  j["serial"] = d.serial;
  j["source_id"] = d.source_id;
  j["prefix_fingerprint"] = d.prefix_fingerprint;
  if (d.connection) j["connection"] = connection_to_json(*d.connection);
  return j;
}

OrderedJson read_request_to_json(const ReadDeviceRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["handle_id"] = r.handle_id;
  j["source_id"] = r.source_id;
  j["prefix_fingerprint"] = r.prefix_fingerprint;
  j["offset"] = r.offset;
  j["length"] = r.length;
  j["codec"] = r.codec;
  j["level"] = r.level;
  j["checksum"] = r.checksum;
  return j;
}

Result<std::string> reply_write(const OrderedJson& j) {
  auto text = MORVA_TRY(json_write(j));
  if (text.size() > kJsonPayloadLimit)
    return fail(ErrorKind::InvalidInput, "SSH helper JSON payload exceeds frame limit");
  return text;
}

}  // namespace

Result<std::string> helper_path_decode(std::span<const uint8_t> payload) {
  if (payload.size() < 2) return fail(ErrorKind::InvalidData, "truncated path");
  size_t len = (size_t{payload[0]} << 8) | payload[1];
  if (len == 0 || len > kPathMaxBytes || payload.size() != len + 2)
    return fail(ErrorKind::InvalidData, "invalid path length");
  std::string path(reinterpret_cast<const char*>(payload.data() + 2), len);
  if (!utf8_is_valid(path)) return fail(ErrorKind::InvalidData, "path is not UTF-8");
  if (path.find('\0') != std::string::npos) return fail(ErrorKind::InvalidData, "NUL in path");
  return path;
}

Result<SourceReadRequest> source_read_request_decode(std::span<const uint8_t> payload) {
  if (payload.size() < 20) return fail(ErrorKind::InvalidData, "truncated read request");
  size_t len = (size_t{payload[0]} << 8) | payload[1];
  if (len == 0 || len > kPathMaxBytes || payload.size() != len + 20)
    return fail(ErrorKind::InvalidData, "invalid read request length");
  SourceReadRequest r;
  r.path.assign(reinterpret_cast<const char*>(payload.data() + 2), len);
  if (!utf8_is_valid(r.path)) return fail(ErrorKind::InvalidData, "path is not UTF-8");
  if (r.path.find('\0') != std::string::npos) return fail(ErrorKind::InvalidData, "NUL in path");
  const uint8_t* p = payload.data() + 2 + len;
  r.offset = be_u64(p);
  r.length = be_u32(p + 8);
  r.codec = p[12];
  r.level = static_cast<int32_t>(be_u32(p + 13));
  uint8_t flag = p[17];
  if (flag > 1) return fail(ErrorKind::InvalidData, "invalid checksum flag");
  r.checksum = flag == 1;
  return r;
}

Result<RemoteDisk> remote_disk_decode(std::span<const uint8_t> payload) {
  MORVA_CHECK(json_size_check(payload));
  auto v = MORVA_TRY(json_parse_strict(payload));
  return remote_disk_from_json(v);
}

Result<OpenDeviceRequest> open_device_request_decode(std::span<const uint8_t> payload) {
  MORVA_CHECK(json_size_check(payload));
  auto v = MORVA_TRY(json_parse_strict(payload));
  auto obj = MORVA_TRY(JsonObject::from(v, "struct OpenDeviceRequest"));
  const Json* disk = MORVA_TRY(obj.require("disk"));
  return OpenDeviceRequest{MORVA_TRY(remote_disk_from_json(*disk))};
}

Result<PrepareUsbTransportRequest> prepare_usb_request_decode(std::span<const uint8_t> payload) {
  MORVA_CHECK(json_size_check(payload));
  auto v = MORVA_TRY(json_parse_strict(payload));
  auto obj = MORVA_TRY(JsonObject::from(v, "struct PrepareUsbTransportRequest", {{"disk"}}));
  const Json* disk = MORVA_TRY(obj.require("disk"));
  return PrepareUsbTransportRequest{MORVA_TRY(remote_disk_from_json(*disk))};
}

Result<ReadDeviceRequest> read_device_request_decode(std::span<const uint8_t> payload) {
  MORVA_CHECK(json_size_check(payload));
  auto v = MORVA_TRY(json_parse_strict(payload));
  return read_request_from_json(v);
}

Result<StreamDeviceRequest> stream_device_request_decode(std::span<const uint8_t> payload) {
  MORVA_CHECK(json_size_check(payload));
  auto v = MORVA_TRY(json_parse_strict(payload));
  auto obj = MORVA_TRY(JsonObject::from(v, "struct StreamDeviceRequest",
                                        {{"read", "total_length", "remote_buffer_mib"}}));
  StreamDeviceRequest r;
  r.read = MORVA_TRY(read_request_from_json(*MORVA_TRY(obj.require("read"))));
  r.total_length = MORVA_TRY(obj.u64("total_length"));
  r.remote_buffer_mib = MORVA_TRY(obj.opt_u32("remote_buffer_mib"));
  return r;
}

Result<SpeedTestRequest> speed_test_request_decode(std::span<const uint8_t> payload) {
  MORVA_CHECK(json_size_check(payload));
  auto v = MORVA_TRY(json_parse_strict(payload));
  auto obj = MORVA_TRY(JsonObject::from(v, "struct SpeedTestRequest", {{"duration_seconds"}}));
  return SpeedTestRequest{MORVA_TRY(obj.u8("duration_seconds"))};
}

Result<std::string> remote_disk_json_write(const RemoteDisk& disk) {
  return reply_write(remote_disk_to_json(disk));
}

Result<std::string> inventory_reply_encode(const std::vector<RemoteDisk>& records) {
  if (records.size() > kInventoryMaxRecords)
    return fail(ErrorKind::InvalidInput, "remote disk inventory exceeds count limit");
  OrderedJson j = OrderedJson::array();
  for (const auto& r : records) j.push_back(remote_disk_to_json(r));
  return reply_write(j);
}

Result<std::string> device_opened_encode(const DeviceOpened& o) {
  OrderedJson j = OrderedJson::object();
  j["handle_id"] = o.handle_id;
  j["source_id"] = o.source_id;
  j["size_bytes"] = o.size_bytes;
  j["logical_sector_bytes"] = o.logical_sector_bytes;
  j["prefix_fingerprint"] = o.prefix_fingerprint;
  return reply_write(j);
}

Result<std::string> capabilities_reply_encode(const HelperCapabilities& c) {
  OrderedJson j = OrderedJson::object();
  j["architecture"] = c.architecture;
  j["aes_hardware"] = c.aes_hardware;
  j["device_streaming"] = c.device_streaming;
  j["continuous_device_streaming"] = c.continuous_device_streaming;
  j["configurable_stream_buffer"] = c.configurable_stream_buffer;
  return reply_write(j);
}

Result<std::string> stream_ack_encode(const StreamDeviceRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["read"] = read_request_to_json(r.read);
  j["total_length"] = r.total_length;
  if (r.remote_buffer_mib) j["remote_buffer_mib"] = *r.remote_buffer_mib;
  return reply_write(j);
}

Result<std::string> error_reply_encode(const HelperErrorPayload& p) {
  OrderedJson j = OrderedJson::object();
  j["code"] = p.code;
  j["message"] = p.message;
  return reply_write(j);
}

std::string error_reply_build(const Error& error) {
  // Scalars of the message (ill-formed bytes read as U+FFFD), without control
  // characters, at most 256 of them.
  std::vector<char32_t> chars;
  std::string_view text = error.message();
  size_t i = 0;
  while (i < text.size() && chars.size() < kErrorMessageMaxChars) {
    char32_t cp;
    if (auto next = utf8_decode_at(text, i)) {
      cp = *next;
    } else {
      cp = 0xfffd;
      ++i;
    }
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    chars.push_back(cp);
  }
  HelperErrorPayload payload;
  payload.code = error.kind() == ErrorKind::PermissionDenied ? "permission_denied" : "error";
  for (;;) {
    payload.message.clear();
    for (char32_t cp : chars) utf8_append(payload.message, cp);
    auto encoded = error_reply_encode(payload);
    if (!encoded) return "remote helper operation failed";
    if (encoded->size() <= kErrorPayloadMaxBytes || chars.empty()) return std::move(*encoded);
    chars.pop_back();
  }
}

Status remote_disk_identity_validate(const RemoteDisk& d) {
  auto refuse = [] { return fail(ErrorKind::InvalidData, "invalid remote disk identity"); };
  if (d.path.empty() || d.path.size() > kPathMaxBytes || d.path.find('\0') != std::string::npos)
    return refuse();
  if (d.serial.empty() || d.serial.size() > 256) return refuse();
  if (d.model && d.model->size() > 256) return refuse();
  if (d.source_id.empty() || d.source_id.size() > 512) return refuse();
  if (!helper_protocol::is_hex_fingerprint(d.prefix_fingerprint)) return refuse();
  if (d.size_bytes == 0) return refuse();
  if (!power_of_two(d.logical_sector_bytes) || d.size_bytes % d.logical_sector_bytes != 0)
    return refuse();
  return {};
}

bool connection_info_equal(const std::optional<ConnectionInfo>& a,
                           const std::optional<ConnectionInfo>& b) {
  return a == b;
}

bool remote_disk_equal(const RemoteDisk& a, const RemoteDisk& b) { return a == b; }

}  // namespace morva::helper
