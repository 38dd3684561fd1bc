// JSON reading for the helper's request payloads: a parse that refuses
// duplicate keys, and typed field readers with exact integer ranges. Errors
// are invalid data carrying the parser's or the field's message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace morva::helper {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One JSON value (surrounding JSON whitespace allowed, nothing after it).
// Duplicate keys in any object are refused.
Result<Json> json_parse_strict(std::span<const uint8_t> bytes);

// Reads the members of one JSON object.
class JsonObject {
 public:
  // Fails unless `value` is an object. With `known` given, keys outside it
  // fail with "unknown field `k`".
  static Result<JsonObject> from(const Json& value, std::string_view what,
                                 std::optional<std::initializer_list<std::string_view>> known = std::nullopt);

  // The member, nullptr when missing. A present null is returned as is.
  const Json* find(std::string_view key) const;
  Result<const Json*> require(std::string_view key) const;

  Result<uint64_t> u64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<uint16_t> u16(std::string_view key) const;
  Result<uint8_t> u8(std::string_view key) const;
  Result<int32_t> i32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;

  // Optional members: missing or null give nullopt.
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<uint16_t>> opt_u16(std::string_view key) const;
  Result<std::optional<bool>> opt_bool(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;

 private:
  explicit JsonObject(const Json* value) : value_(value) {}
  Result<uint64_t> unsigned_in(const Json& v, std::string_view key, uint64_t max,
                               std::string_view type) const;
  const Json* value_;
};

// Unsigned / signed integer out of a JSON number, exact (no fraction).
Result<uint64_t> json_unsigned(const Json& v, std::string_view key, uint64_t max,
                               std::string_view type);

// Writes a JSON value as compact UTF-8 text; invalid UTF-8 in a string fails
// with invalid input carrying the library's message.
Result<std::string> json_write(const OrderedJson& value);

}  // namespace morva::helper
