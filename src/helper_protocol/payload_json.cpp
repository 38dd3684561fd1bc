#include "helper_protocol/payload_json.hpp"

#include <limits>

#include "core/strict_json.hpp"

namespace morva::helper_protocol {

using nlohmann::json;

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(&out) { *out_ += '{'; }

JsonObjectWriter::JsonObjectWriter(std::string& out, JsonObjectWriter* parent) : out_(&out), parent_(parent) {
  *out_ += '{';
}

JsonObjectWriter::JsonObjectWriter(JsonObjectWriter&& other) noexcept
    : out_(other.out_), parent_(other.parent_), first_(other.first_), error_(std::move(other.error_)) {
  other.parent_ = nullptr;
}

void JsonObjectWriter::record(Error error) {
  if (!error_) error_ = std::move(error);
}

void JsonObjectWriter::string_text(std::string_view text) {
  try {
    *out_ += json(std::string(text)).dump();
  } catch (const std::exception& e) {
    *out_ += "\"\"";
    record(Error(ErrorKind::InvalidInput, e.what()));
  }
}

void JsonObjectWriter::key(std::string_view key) {
  if (!first_) *out_ += ',';
  first_ = false;
  string_text(key);
  *out_ += ':';
}

void JsonObjectWriter::member_string(std::string_view k, std::string_view value) {
  key(k);
  string_text(value);
}

void JsonObjectWriter::member_optional_string(std::string_view k, const std::optional<std::string>& value) {
  if (value) {
    member_string(k, *value);
  } else {
    member_null(k);
  }
}

void JsonObjectWriter::member_u64(std::string_view k, uint64_t value) {
  key(k);
  *out_ += std::to_string(value);
}

void JsonObjectWriter::member_optional_u64(std::string_view k, std::optional<uint64_t> value) {
  if (value) {
    member_u64(k, *value);
  } else {
    member_null(k);
  }
}

void JsonObjectWriter::member_i64(std::string_view k, int64_t value) {
  key(k);
  *out_ += std::to_string(value);
}

void JsonObjectWriter::member_bool(std::string_view k, bool value) {
  key(k);
  *out_ += value ? "true" : "false";
}

void JsonObjectWriter::member_null(std::string_view k) {
  key(k);
  *out_ += "null";
}

JsonObjectWriter JsonObjectWriter::member_object(std::string_view k) {
  key(k);
  return JsonObjectWriter(*out_, this);
}

Status JsonObjectWriter::finish() {
  *out_ += '}';
  if (error_) {
    if (parent_) parent_->record(*error_);
    return fail(*error_);
  }
  return {};
}

void connection_bus_serialize_entry(JsonObjectWriter& w, std::string_view key, std::optional<ConnectionBus> bus) {
  if (bus) {
    w.member_string(key, connection_bus_word(*bus));
  } else {
    w.member_null(key);
  }
}

void usb_transport_serialize_entry(JsonObjectWriter& w, std::string_view key, std::optional<UsbTransport> transport) {
  if (transport) {
    w.member_string(key, usb_transport_word(*transport));
  } else {
    w.member_null(key);
  }
}

void connection_info_serialize_entry(JsonObjectWriter& w, std::string_view key, const ConnectionInfo& c) {
  JsonObjectWriter o = w.member_object(key);
  connection_bus_serialize_entry(o, "bus", c.bus);
  o.member_optional_u64("usb_speed_kbps", c.usb_speed_kbps);
  if (c.usb_speed_is_lower_bound) o.member_bool("usb_speed_is_lower_bound", true);
  usb_transport_serialize_entry(o, "active_transport", c.active_transport);
  o.member_optional_u64("vendor_id", c.vendor_id);
  o.member_optional_u64("product_id", c.product_id);
  (void)o.finish();
}

void remote_disk_serialize_entry(JsonObjectWriter& w, std::string_view key, const RemoteDisk& d) {
  JsonObjectWriter o = w.member_object(key);
  remote_disk_members_write(o, d);
  (void)o.finish();
}

void remote_disk_members_write(JsonObjectWriter& o, const RemoteDisk& d) {
  o.member_string("path", d.path);
  o.member_u64("size_bytes", d.size_bytes);
  o.member_u64("logical_sector_bytes", d.logical_sector_bytes);
  o.member_optional_string("model", d.model);
  o.member_string("serial", d.serial);
  o.member_string("source_id", d.source_id);
  o.member_string("prefix_fingerprint", d.prefix_fingerprint);
  if (d.connection) connection_info_serialize_entry(o, "connection", *d.connection);
}

Result<ConnectionBus> connection_bus_from_name(std::string_view word) {
  if (auto bus = connection_bus_from_word(word)) return *bus;
  return fail(ErrorKind::InvalidData, "unknown variant `" + std::string(word) +
                                          "`, expected one of `usb`, `nvme`, `sata`, `scsi`, `other`, `unknown`");
}

Result<UsbTransport> usb_transport_from_name(std::string_view word) {
  if (auto t = usb_transport_from_word(word)) return *t;
  return fail(ErrorKind::InvalidData,
              "unknown variant `" + std::string(word) + "`, expected one of `bulk_only`, `uas`, `unknown`");
}

std::string json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

namespace {

Error bad_field_type(std::string_view key, const json& v, std::string_view expected) {
  return Error(ErrorKind::InvalidData, "invalid type for field `" + std::string(key) + "`: " + json_type_name(v) +
                                           ", expected " + std::string(expected));
}

Result<uint64_t> bounded_unsigned(const json& v, std::string_view key, uint64_t max) {
  uint64_t x = MORVA_TRY(json_u64(v, key));
  if (x > max) return fail(ErrorKind::InvalidData, std::string(key) + " is out of range");
  return x;
}

}  // namespace

Result<RecordFields> RecordFields::open(const json& value, std::string_view struct_name,
                                        std::initializer_list<std::string_view> keys, bool refuse_unknown) {
  std::vector<std::string_view> list(keys);
  if (value.is_array()) {
    if (value.size() > list.size())
      return fail(ErrorKind::InvalidData, "invalid length " + std::to_string(value.size()) + ", expected struct " +
                                              std::string(struct_name) + " with " + std::to_string(list.size()) +
                                              " elements");
    return RecordFields(&value, std::move(list));
  }
  if (!value.is_object())
    return fail(ErrorKind::InvalidData,
                "invalid type: " + json_type_name(value) + ", expected struct " + std::string(struct_name));
  if (refuse_unknown) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (auto k : list) known = known || k == it.key();
      if (!known) return fail(ErrorKind::InvalidData, "unknown field `" + it.key() + "`");
    }
  }
  return RecordFields(&value, std::move(list));
}

Result<RecordFields> RecordFields::open_object(const json& value, std::string_view struct_name,
                                               std::initializer_list<std::string_view> keys, bool refuse_unknown) {
  if (value.is_array())
    return fail(ErrorKind::InvalidData,
                "invalid type: " + json_type_name(value) + ", expected struct " + std::string(struct_name));
  return open(value, struct_name, keys, refuse_unknown);
}

const json* RecordFields::find(size_t index) const {
  if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
  auto it = value_->find(std::string(keys_[index]));
  return it == value_->end() ? nullptr : &*it;
}

Result<const json*> RecordFields::require(size_t index) const {
  const json* v = find(index);
  if (!v) return fail(ErrorKind::InvalidData, "missing field `" + std::string(keys_[index]) + "`");
  return v;
}

Result<uint64_t> RecordFields::u64(size_t i) const { return json_u64(*MORVA_TRY(require(i)), keys_[i]); }
Result<uint32_t> RecordFields::u32(size_t i) const { return json_u32(*MORVA_TRY(require(i)), keys_[i]); }
Result<uint16_t> RecordFields::u16(size_t i) const {
  return static_cast<uint16_t>(MORVA_TRY(bounded_unsigned(*MORVA_TRY(require(i)), keys_[i], UINT16_MAX)));
}
Result<uint8_t> RecordFields::u8(size_t i) const {
  return static_cast<uint8_t>(MORVA_TRY(bounded_unsigned(*MORVA_TRY(require(i)), keys_[i], UINT8_MAX)));
}
Result<int32_t> RecordFields::i32(size_t i) const {
  int64_t x = MORVA_TRY(json_i64(*MORVA_TRY(require(i)), keys_[i]));
  if (x < INT32_MIN || x > INT32_MAX) return fail(ErrorKind::InvalidData, std::string(keys_[i]) + " is out of range");
  return static_cast<int32_t>(x);
}
Result<bool> RecordFields::boolean(size_t i) const {
  const json* v = MORVA_TRY(require(i));
  if (!v->is_boolean()) return fail(bad_field_type(keys_[i], *v, "a boolean"));
  return v->get<bool>();
}
Result<std::string> RecordFields::string(size_t i) const {
  const json* v = MORVA_TRY(require(i));
  if (!v->is_string()) return fail(bad_field_type(keys_[i], *v, "a string"));
  return v->get<std::string>();
}

namespace {
bool absent(const json* v) { return !v || v->is_null(); }
}  // namespace

Result<std::optional<uint64_t>> RecordFields::opt_u64(size_t i) const {
  if (absent(find(i))) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(MORVA_TRY(u64(i)));
}
Result<std::optional<uint32_t>> RecordFields::opt_u32(size_t i) const {
  if (absent(find(i))) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(MORVA_TRY(u32(i)));
}
Result<std::optional<uint16_t>> RecordFields::opt_u16(size_t i) const {
  if (absent(find(i))) return std::optional<uint16_t>{};
  return std::optional<uint16_t>(MORVA_TRY(u16(i)));
}
Result<std::optional<bool>> RecordFields::opt_bool(size_t i) const {
  if (absent(find(i))) return std::optional<bool>{};
  return std::optional<bool>(MORVA_TRY(boolean(i)));
}
Result<std::optional<std::string>> RecordFields::opt_string(size_t i) const {
  if (absent(find(i))) return std::optional<std::string>{};
  return std::optional<std::string>(MORVA_TRY(string(i)));
}

Result<std::optional<ConnectionInfo>> connection_info_deserialize(const json& value) {
  if (value.is_null()) return std::optional<ConnectionInfo>{};
  auto f = MORVA_TRY(RecordFields::open(value, "ConnectionInfo",
                                        {"bus", "usb_speed_kbps", "usb_speed_is_lower_bound", "active_transport",
                                         "vendor_id", "product_id"}));
  ConnectionInfo c;
  if (auto bus = MORVA_TRY(f.opt_string(0))) c.bus = MORVA_TRY(connection_bus_from_name(*bus));
  c.usb_speed_kbps = MORVA_TRY(f.opt_u64(1));
  c.usb_speed_is_lower_bound = MORVA_TRY(f.opt_bool(2)).value_or(false);
  if (auto t = MORVA_TRY(f.opt_string(3))) c.active_transport = MORVA_TRY(usb_transport_from_name(*t));
  c.vendor_id = MORVA_TRY(f.opt_u16(4));
  c.product_id = MORVA_TRY(f.opt_u16(5));
  return std::optional<ConnectionInfo>(c);
}

Result<RemoteDisk> remote_disk_deserialize(const json& value) {
  auto f = MORVA_TRY(RecordFields::open(value, "RemoteDisk",
                                        {"path", "size_bytes", "logical_sector_bytes", "model", "serial", "source_id",
                                         "prefix_fingerprint", "connection"}));
  RemoteDisk d;
  d.path = MORVA_TRY(f.string(0));
  d.size_bytes = MORVA_TRY(f.u64(1));
  d.logical_sector_bytes = MORVA_TRY(f.u32(2));
  d.model = MORVA_TRY(f.opt_string(3));
  d.serial = MORVA_TRY(f.string(4));
  d.source_id = MORVA_TRY(f.string(5));
  d.prefix_fingerprint = MORVA_TRY(f.string(6));
  if (const json* c = f.find(7)) d.connection = MORVA_TRY(connection_info_deserialize(*c));
  return d;
}

}  // namespace morva::helper_protocol
