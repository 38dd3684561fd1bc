/*
 * Writes a JSON value by a recursive walk that appends to one string, and reads job objects
 * through typed getters. Reading begins with JobJsonObject::open, which checks the member names;
 * each getter then fetches one member and checks its type and range. The reader keeps only a
 * pointer to the parsed value, so that value must outlive it.
 */
#include "transfer/job_json.hpp"

#include <limits>

#include "core/strict_json.hpp"
#include "core/utf8.hpp"

namespace morva::transfer {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass
  // the test for control characters and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// On failure the string keeps what was appended so far; job_json_write then returns the error and
// drops it.
Status write_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return {};
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    // Unsigned and signed numbers are read by their own types: 18446744073709551615 taken as
    // signed would be written as -1.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!utf8_is_valid(text)) return fail(ErrorKind::Other, "SSH job config text contains invalid UTF-8 characters");
      write_string(out, text);
      return {};
    }
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        MORVA_CHECK(write_value(out, element));
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!utf8_is_valid(it.key()))
          return fail(ErrorKind::Other, "SSH job config text contains invalid UTF-8 characters");
        write_string(out, it.key());
        out.push_back(':');
        MORVA_CHECK(write_value(out, it.value()));
      }
      out.push_back('}');
      return {};
    }
    default: return fail(ErrorKind::Other, "SSH job config holds a value the writer does not write");
  }
}

}  // namespace

Error job_config_malformed() { return Error(ErrorKind::InvalidInput, std::string(kJobConfigMalformedText)); }

Result<std::string> job_json_write(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(1024);
  MORVA_CHECK(write_value(out, value));
  return out;
}

Result<JobJsonObject> JobJsonObject::open(const nlohmann::json& value,
                                          std::initializer_list<std::string_view> allowed) {
  // The detailed reason is dropped here, as in the getters, in favour of the one shared error.
  if (!json_reject_unknown_members(value, "job", allowed)) return fail(job_config_malformed());
  return JobJsonObject(&value);
}

// Null means absent. A member present with the JSON value null gives a valid pointer, which is why
// optional_text tests for both.
const nlohmann::json* JobJsonObject::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> JobJsonObject::require(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr) return fail(job_config_malformed());
  return v;
}

Result<std::string> job_json_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(job_config_malformed());
  return value.get<std::string>();
}

Result<std::string> JobJsonObject::text(std::string_view key) const {
  return job_json_string(*MORVA_TRY(require(key)));
}

Result<std::optional<std::string>> JobJsonObject::optional_text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(MORVA_TRY(job_json_string(*v)));
}

Result<bool> JobJsonObject::boolean(std::string_view key) const {
  const nlohmann::json* v = MORVA_TRY(require(key));
  if (!v->is_boolean()) return fail(job_config_malformed());
  return v->get<bool>();
}

Result<std::uint64_t> JobJsonObject::u64(std::string_view key) const {
  auto v = json_u64(*MORVA_TRY(require(key)), key);
  if (!v) return fail(job_config_malformed());
  return *v;
}

Result<std::uint32_t> JobJsonObject::u32(std::string_view key) const {
  auto v = json_u32(*MORVA_TRY(require(key)), key);
  if (!v) return fail(job_config_malformed());
  return *v;
}

Result<std::uint16_t> JobJsonObject::u16(std::string_view key) const {
  const std::uint64_t v = MORVA_TRY(u64(key));
  // Checked before the cast, which would wrap: 65535 passes, 65536 is refused instead of becoming
  // 0.
  if (v > std::numeric_limits<std::uint16_t>::max()) return fail(job_config_malformed());
  return static_cast<std::uint16_t>(v);
}

Result<std::int32_t> JobJsonObject::i32(std::string_view key) const {
  auto v = json_i64(*MORVA_TRY(require(key)), key);
  // Read at 64 bits first so the range can be tested: 2147483648 is refused instead of turning
  // negative in the cast. The error test comes first because a failed result has no value to
  // compare.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return fail(job_config_malformed());
  return static_cast<std::int32_t>(*v);
}

}  // namespace morva::transfer
