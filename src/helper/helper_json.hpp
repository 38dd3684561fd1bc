// JSON reading for the helper's request payloads: the strict parse of
// core/strict_json (duplicate keys refused) bounded by the frame limit, and
// typed object-member readers with exact integer ranges and optional members.
// Errors are invalid data carrying the parser's or the member's message.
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

inline constexpr size_t kJsonTextLimit = 16'842'804;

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
  const Json* value_;
};

// Writes a JSON value as compact UTF-8 text; invalid UTF-8 in a string fails
// with invalid input carrying the library's message.
Result<std::string> json_write(const OrderedJson& value);

}  // namespace morva::helper
