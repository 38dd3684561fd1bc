/*
 * Parses request payloads into JSON and reads typed members from one object, turning each mismatch
 * into an invalid-data error that names the field. The required readers go through require() and
 * then check type and range; the optional ones first test for a missing or null member and then
 * call the required reader. A JsonObject only points at the parsed value, so that value must
 * outlive it and stay unchanged.
 */
#include "helper/helper_json.hpp"

#include <limits>

#include "core/strict_json.hpp"

namespace morva::helper {
namespace {

// Signed and unsigned numbers share one name, as the library's split between them means nothing to
// the sender.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

Error bad_type(std::string_view key, const Json& v, std::string_view expected) {
  return Error(ErrorKind::InvalidData, "invalid type for field `" + std::string(key) + "`: " +
                                           type_name(v) + ", expected " + std::string(expected));
}

}  // namespace

Result<Json> json_parse_strict(std::span<const uint8_t> bytes) {
  StrictJsonLimits limits;
  // Only the byte bound is set here; the other limits keep the defaults of StrictJsonLimits.
  limits.max_bytes = kJsonTextLimit;
  return strict_json_parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

Result<JsonObject> JsonObject::from(const Json& value, std::string_view what,
                                    std::optional<std::initializer_list<std::string_view>> known) {
  if (!value.is_object())
    return fail(ErrorKind::InvalidData, "invalid type: " + type_name(value) + ", expected " +
                                            std::string(what));
  // No list accepts any key, while an empty list refuses every key. With a and b known, an object
  // holding a and c fails on c.
  if (known) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool found = false;
      for (auto k : *known)
        if (k == it.key()) found = true;
      if (!found) return fail(ErrorKind::InvalidData, "unknown field `" + it.key() + "`");
    }
  }
  return JsonObject(&value);
}

// The pointer refers into the parsed value itself, so it must not be kept longer than that value.
const Json* JsonObject::find(std::string_view key) const {
  auto it = value_->find(std::string(key));
  return it == value_->end() ? nullptr : &*it;
}

Result<const Json*> JsonObject::require(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(ErrorKind::InvalidData, "missing field `" + std::string(key) + "`");
  return v;
}

namespace {

// The range is tested on the 64-bit value, before the caller narrows it. For a 16-bit member 70000
// is refused; a bare cast would turn it into 4464.
Result<uint64_t> unsigned_member(const Json& v, std::string_view key, uint64_t max) {
  uint64_t x = MORVA_TRY(json_u64(v, key));
  if (x > max) return fail(ErrorKind::InvalidData, std::string(key) + " is out of range");
  return x;
}

}  // namespace

Result<uint64_t> JsonObject::u64(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return json_u64(*v, key);
}
Result<uint32_t> JsonObject::u32(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return json_u32(*v, key);
}
Result<uint16_t> JsonObject::u16(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return static_cast<uint16_t>(MORVA_TRY(unsigned_member(*v, key, UINT16_MAX)));
}
Result<uint8_t> JsonObject::u8(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return static_cast<uint8_t>(MORVA_TRY(unsigned_member(*v, key, UINT8_MAX)));
}
Result<int32_t> JsonObject::i32(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  // Read as 64 bits first, so 2147483648 is seen as too large rather than wrapping to a negative
  // number.
  int64_t x = MORVA_TRY(json_i64(*v, key));
  if (x < INT32_MIN || x > INT32_MAX)
    return fail(ErrorKind::InvalidData, std::string(key) + " is out of range");
  return static_cast<int32_t>(x);
}
Result<bool> JsonObject::boolean(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  // Nothing is converted: the number 1 and the string "true" both fail.
  if (!v->is_boolean()) return fail(bad_type(key, *v, "a boolean"));
  return v->get<bool>();
}
Result<std::string> JsonObject::string(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  if (!v->is_string()) return fail(bad_type(key, *v, "a string"));
  return v->get<std::string>();
}

// Only a missing or null member gives nullopt. A present member of the wrong type or range still
// fails, so a malformed value is not mistaken for an absent one. The other optional readers follow
// the same rule.
Result<std::optional<uint64_t>> JsonObject::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(MORVA_TRY(u64(key)));
}
Result<std::optional<uint32_t>> JsonObject::opt_u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(MORVA_TRY(u32(key)));
}
Result<std::optional<uint16_t>> JsonObject::opt_u16(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint16_t>{};
  return std::optional<uint16_t>(MORVA_TRY(u16(key)));
}
Result<std::optional<bool>> JsonObject::opt_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  return std::optional<bool>(MORVA_TRY(boolean(key)));
}
// An empty string counts as present and is returned as such, not as nullopt.
Result<std::optional<std::string>> JsonObject::opt_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(MORVA_TRY(string(key)));
}

// Members are written in insertion order, which the ordered type keeps. The library reports a
// failed dump by throwing; the catch turns that into an error result for callers that expect no
// exception.
Result<std::string> json_write(const OrderedJson& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidInput, e.what());
  }
}

}  // namespace morva::helper
