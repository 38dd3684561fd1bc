// The JSON rules of the job file: the compact writer whose bytes are both the
// content of "job.json" and the input of its settings fingerprint, and the
// strict member reader every level of the job file is read with.
//
// Writer: members in the order they were inserted, no white space, integers in
// decimal, true/false/null, strings with `"` and `\` escaped, \b \t \n \f \r
// by their short escapes, the other bytes below 0x20 as \u00xx (lower-case
// hex), and every other byte (0x7F, "/", non-ASCII) as itself. A string that
// is not valid UTF-8, or a floating-point number, fails the write: such a file
// could not be read back. A general library's dump is not used on purpose:
// any change to these bytes would make saved jobs unresumable.
//
// Reader: an object at one level refuses members outside its table and any
// wrong type; every refusal is the one error "SSH job config is malformed"
// (invalid input). Repeated members never reach it: the strict parser refuses
// them first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace morva::transfer {

inline constexpr std::string_view kJobConfigMalformedText = "SSH job config is malformed";
Error job_config_malformed();

// Failure (other): "SSH job config text contains invalid UTF-8 characters", or
// "SSH job config holds a value the writer does not write".
Result<std::string> job_json_write(const nlohmann::ordered_json& value);

// One object of the job file, checked against its member table.
class JobJsonObject {
 public:
  static Result<JobJsonObject> open(const nlohmann::json& value, std::initializer_list<std::string_view> allowed);

  const nlohmann::json* find(std::string_view key) const;
  Result<const nlohmann::json*> require(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  // Absent or null: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::int32_t> i32(std::string_view key) const;

 private:
  explicit JobJsonObject(const nlohmann::json* object) : object_(object) {}
  const nlohmann::json* object_;
};

// The value as a string, or malformed.
Result<std::string> job_json_string(const nlohmann::json& value);

}  // namespace morva::transfer
