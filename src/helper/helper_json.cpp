#include "helper/helper_json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace morva::helper {
namespace {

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
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!keys.back().insert(k).second && !duplicate) duplicate = k;
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(bytes.begin(), bytes.end(), callback, true, false);
    if (duplicate) return fail(ErrorKind::InvalidData, "duplicate field `" + *duplicate + "`");
    return value;
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidData, e.what());
  }
}

Result<uint64_t> json_unsigned(const Json& v, std::string_view key, uint64_t max,
                               std::string_view type) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > max)
      return fail(ErrorKind::InvalidData, "invalid value for field `" + std::string(key) +
                                              "`: integer " + std::to_string(x) + ", expected " +
                                              std::string(type));
    return x;
  }
  if (v.is_number_integer()) {
    return fail(ErrorKind::InvalidData, "invalid value for field `" + std::string(key) +
                                            "`: integer " + std::to_string(v.get<int64_t>()) +
                                            ", expected " + std::string(type));
  }
  return fail(bad_type(key, v, type));
}

Result<JsonObject> JsonObject::from(const Json& value, std::string_view what,
                                    std::optional<std::initializer_list<std::string_view>> known) {
  if (!value.is_object())
    return fail(ErrorKind::InvalidData, "invalid type: " + type_name(value) + ", expected " +
                                            std::string(what));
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

const Json* JsonObject::find(std::string_view key) const {
  auto it = value_->find(std::string(key));
  return it == value_->end() ? nullptr : &*it;
}

Result<const Json*> JsonObject::require(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(ErrorKind::InvalidData, "missing field `" + std::string(key) + "`");
  return v;
}

Result<uint64_t> JsonObject::unsigned_in(const Json& v, std::string_view key, uint64_t max,
                                         std::string_view type) const {
  return json_unsigned(v, key, max, type);
}

Result<uint64_t> JsonObject::u64(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return unsigned_in(*v, key, std::numeric_limits<uint64_t>::max(), "u64");
}
Result<uint32_t> JsonObject::u32(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return static_cast<uint32_t>(MORVA_TRY(unsigned_in(*v, key, UINT32_MAX, "u32")));
}
Result<uint16_t> JsonObject::u16(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return static_cast<uint16_t>(MORVA_TRY(unsigned_in(*v, key, UINT16_MAX, "u16")));
}
Result<uint8_t> JsonObject::u8(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  return static_cast<uint8_t>(MORVA_TRY(unsigned_in(*v, key, UINT8_MAX, "u8")));
}
Result<int32_t> JsonObject::i32(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  if (v->is_number_unsigned()) {
    uint64_t x = v->get<uint64_t>();
    if (x > static_cast<uint64_t>(INT32_MAX))
      return fail(ErrorKind::InvalidData, "invalid value for field `" + std::string(key) +
                                              "`: integer " + std::to_string(x) + ", expected i32");
    return static_cast<int32_t>(x);
  }
  if (v->is_number_integer()) {
    int64_t x = v->get<int64_t>();
    if (x < INT32_MIN || x > INT32_MAX)
      return fail(ErrorKind::InvalidData, "invalid value for field `" + std::string(key) +
                                              "`: integer " + std::to_string(x) + ", expected i32");
    return static_cast<int32_t>(x);
  }
  return fail(bad_type(key, *v, "i32"));
}
Result<bool> JsonObject::boolean(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  if (!v->is_boolean()) return fail(bad_type(key, *v, "a boolean"));
  return v->get<bool>();
}
Result<std::string> JsonObject::string(std::string_view key) const {
  const Json* v = MORVA_TRY(require(key));
  if (!v->is_string()) return fail(bad_type(key, *v, "a string"));
  return v->get<std::string>();
}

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
Result<std::optional<std::string>> JsonObject::opt_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(MORVA_TRY(string(key)));
}

Result<std::string> json_write(const OrderedJson& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidInput, e.what());
  }
}

}  // namespace morva::helper
