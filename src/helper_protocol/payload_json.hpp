// The JSON forms that the helper protocol shares with the saved transfer jobs
// and the elevation hand-off: a hand-written compact object writer, the entries
// of RemoteDisk, ConnectionInfo and the bus and transport words, and the record
// reader that accepts an object by key or an array in table order.
//
// Writing: no spaces or line breaks, keys in table order, strings escaped as
// JSON requires, integers in decimal. A string that is not UTF-8 makes the
// writer fail (invalid input) when it is finished.
//
// Reading works on a value parsed by core/strict_json (which refuses a key given
// twice at any depth). Unknown keys are ignored unless the reader says
// otherwise; a value of the wrong JSON type where a record belongs gives
// "invalid type: <type>, expected struct <Name>". All reading errors are of kind
// invalid data.
//
// Not here: the payload codecs built on these entries (payload_codec.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connection_info.hpp"
#include "core/error.hpp"
#include "helper_protocol/payloads.hpp"

namespace morva::helper_protocol {

// Writes the members of one JSON object into `out`: '{' on creation, '}' on
// finish(). A nested object opened with member_object must be finished before
// its parent writes again.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;
  JsonObjectWriter(JsonObjectWriter&& other) noexcept;

  void member_string(std::string_view key, std::string_view value);
  // The string, or null when absent.
  void member_optional_string(std::string_view key, const std::optional<std::string>& value);
  void member_u64(std::string_view key, uint64_t value);
  // The number, or null when absent.
  void member_optional_u64(std::string_view key, std::optional<uint64_t> value);
  void member_i64(std::string_view key, int64_t value);
  void member_bool(std::string_view key, bool value);
  void member_null(std::string_view key);
  JsonObjectWriter member_object(std::string_view key);

  // Closes the object; the first failure of this writer or of a nested one.
  Status finish();

 private:
  JsonObjectWriter(std::string& out, JsonObjectWriter* parent);
  void key(std::string_view key);
  void string_text(std::string_view text);
  void record(Error error);

  std::string* out_;
  JsonObjectWriter* parent_ = nullptr;
  bool first_ = true;
  std::optional<Error> error_;
};

// One member whose value is the RemoteDisk object: path, size_bytes,
// logical_sector_bytes, model (null when absent), serial, source_id,
// prefix_fingerprint, then connection only when present.
void remote_disk_serialize_entry(JsonObjectWriter& writer, std::string_view key, const RemoteDisk& disk);
// The RemoteDisk members into an object already open: the entry's members.
void remote_disk_members_write(JsonObjectWriter& object, const RemoteDisk& disk);
// One member whose value is the ConnectionInfo object: bus, usb_speed_kbps
// (null when absent), usb_speed_is_lower_bound (only when true),
// active_transport, vendor_id, product_id (null when absent).
void connection_info_serialize_entry(JsonObjectWriter& writer, std::string_view key, const ConnectionInfo& info);
// One member whose value is the bus word ("usb", "nvme", "sata", "scsi",
// "other", "unknown") or null.
void connection_bus_serialize_entry(JsonObjectWriter& writer, std::string_view key,
                                    std::optional<ConnectionBus> bus);
// One member whose value is the transport word ("bulk_only", "uas",
// "unknown") or null.
void usb_transport_serialize_entry(JsonObjectWriter& writer, std::string_view key,
                                   std::optional<UsbTransport> transport);

// The word's code; another word fails with "unknown variant `w`, expected one
// of `usb`, `nvme`, `sata`, `scsi`, `other`, `unknown`" (and the same for the
// transport words).
Result<ConnectionBus> connection_bus_from_name(std::string_view word);
Result<UsbTransport> usb_transport_from_name(std::string_view word);

// One RemoteDisk: path, size_bytes, logical_sector_bytes, serial, source_id
// and prefix_fingerprint required; model and connection optional (null too).
Result<RemoteDisk> remote_disk_deserialize(const nlohmann::json& value);
// An optional ConnectionInfo: null gives none; every field optional (a missing
// lower-bound flag is false), a bus or transport word outside its list fails.
Result<std::optional<ConnectionInfo>> connection_info_deserialize(const nlohmann::json& value);

// The fields of one record, given as an object (by key) or as an array (in the
// order of `keys`). An array longer than the record, and with `refuse_unknown`
// an object key outside `keys`, fail.
class RecordFields {
 public:
  static Result<RecordFields> open(const nlohmann::json& value, std::string_view struct_name,
                                   std::initializer_list<std::string_view> keys, bool refuse_unknown = false);
  // The same for a record that must be an object: an array fails with
  // "invalid type: sequence, expected struct <Name>".
  static Result<RecordFields> open_object(const nlohmann::json& value, std::string_view struct_name,
                                          std::initializer_list<std::string_view> keys, bool refuse_unknown = false);

  // The value of field `index` (into `keys`), nullptr when it is missing.
  const nlohmann::json* find(size_t index) const;
  Result<const nlohmann::json*> require(size_t index) const;

  Result<uint64_t> u64(size_t index) const;
  Result<uint32_t> u32(size_t index) const;
  Result<uint16_t> u16(size_t index) const;
  Result<uint8_t> u8(size_t index) const;
  Result<int32_t> i32(size_t index) const;
  Result<bool> boolean(size_t index) const;
  Result<std::string> string(size_t index) const;
  // Missing or null give none.
  Result<std::optional<uint64_t>> opt_u64(size_t index) const;
  Result<std::optional<uint32_t>> opt_u32(size_t index) const;
  Result<std::optional<uint16_t>> opt_u16(size_t index) const;
  Result<std::optional<bool>> opt_bool(size_t index) const;
  Result<std::optional<std::string>> opt_string(size_t index) const;

 private:
  RecordFields(const nlohmann::json* value, std::vector<std::string_view> keys)
      : value_(value), keys_(std::move(keys)) {}
  const nlohmann::json* value_;
  std::vector<std::string_view> keys_;
};

// The JSON type's name as the readers' messages give it ("map", "sequence",
// "string", "integer", "boolean", "null", ...).
std::string json_type_name(const nlohmann::json& value);

}  // namespace morva::helper_protocol
