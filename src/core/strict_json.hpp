// Strict JSON reading on nlohmann-json.
//
// nlohmann keeps the last of two equal keys silently; strict_json_parse runs a
// SAX pass of its own that refuses a repeated key in any object at any depth,
// bounds the input size and the nesting depth before building anything, and
// refuses text after the top-level value. The json_u64/json_i64/json_u32
// readers take a value only when it is an exact JSON integer inside the range
// (no floats such as 1.0 or 1e3, no negatives for the unsigned readers).
//
// Not here: writing (nlohmann's dump() serves), schema checks of any one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace morva {

struct StrictJsonLimits {
  std::size_t max_bytes = 16u << 20;  // whole text
  std::size_t max_depth = 64;         // nested objects and arrays
};

// Parses one JSON value that fills the whole text. All failures are of kind
// invalid data: "JSON text exceeds the size limit", "JSON nesting exceeds the
// depth limit", "JSON object has a duplicate key", "JSON syntax error at byte N".
Result<nlohmann::json> strict_json_parse(std::string_view text, const StrictJsonLimits& limits = {});

// Exact integer readers. `name` names the value in the message:
// "<name> must be an integer" (not a number, or a float), "<name> is out of range".
Result<std::uint64_t> json_u64(const nlohmann::json& value, std::string_view name);
Result<std::int64_t> json_i64(const nlohmann::json& value, std::string_view name);
Result<std::uint32_t> json_u32(const nlohmann::json& value, std::string_view name);

// Refuses an object holding a member not in `allowed`, or a value that is not
// an object: "<name> must be a JSON object", "<name> has an unknown member".
Status json_reject_unknown_members(const nlohmann::json& object, std::string_view name,
                                   std::initializer_list<std::string_view> allowed);

}  // namespace morva
