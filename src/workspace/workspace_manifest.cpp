/*
 * Converts an ImageWorkspace to JSON text and back. The writer sets the members one by one in
 * record order. The reader parses under strict limits, brings the object form and the array form
 * to the same table of eight value pointers, and lets from_values check types and ranges. Field
 * positions in kFields tie these steps together, so the table, from_values and the writer must
 * keep the same order.
 */
#include "workspace/workspace_manifest.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace morva::workspace {
namespace {

// The index is the contract: from_values reads slot 4 as sector_bytes and slot 7 as raw_identity,
// and the array form of the manifest is matched by position alone.
constexpr std::array<std::string_view, 8> kFields = {"version",         "source",          "directory",
                                                     "decoded_bytes",   "sector_bytes",    "source_identity",
                                                     "source_sha256",   "raw_identity"};

std::unexpected<Error> reader_error(std::string message) { return fail(ErrorKind::Other, std::move(message)); }

std::string expected_list() {
  std::string out;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += kFields[i];
    out += '`';
  }
  return out;
}

std::string json_type_word(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_float()) return "floating point";
  // The JSON library keeps signed and unsigned integers as separate kinds; both get the same word
  // here.
  if (value.is_number_integer() && !value.is_number_unsigned()) return "integer";
  if (value.is_number_unsigned()) return "integer";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

std::unexpected<Error> type_error(const nlohmann::json& value, std::string_view field, std::string_view expected) {
  return reader_error("invalid type: " + json_type_word(value) + ", expected " + std::string(expected) +
                      " for field `" + std::string(field) + "`");
}

Result<std::uint64_t> unsigned_field(const nlohmann::json& value, std::string_view field, std::uint64_t max,
                                     std::string_view width) {
  // True for signed and unsigned integers but not for floats, so 1.0 is refused as a floating
  // point value even though it is whole.
  if (!value.is_number_integer()) return type_error(value, field, width);
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return reader_error("invalid value: integer `" + value.dump() + "`, expected " + std::string(width) +
                        " for field `" + std::string(field) + "`");
  // A negative value has been refused above, so the conversion to unsigned keeps the number.
  const std::uint64_t v = value.get<std::uint64_t>();
  // For a u32 field 4294967296 is one above the maximum and is refused here; the narrowing cast in
  // from_values would otherwise turn it into 0.
  if (v > max)
    return reader_error("invalid value: integer `" + value.dump() + "`, expected " + std::string(width) +
                        " for field `" + std::string(field) + "`");
  return v;
}

Result<std::string> string_field(const nlohmann::json& value, std::string_view field) {
  if (!value.is_string()) return type_error(value, field, "a string");
  return value.get<std::string>();
}

// One value per field, in member order; `sector_bytes` may be missing.
Result<ImageWorkspace> from_values(const std::array<const nlohmann::json*, 8>& v) {
  ImageWorkspace w;
  w.version = static_cast<std::uint32_t>(MORVA_TRY(unsigned_field(*v[0], kFields[0], UINT32_MAX, "u32")));
  w.source = MORVA_TRY(string_field(*v[1], kFields[1]));
  w.directory = MORVA_TRY(string_field(*v[2], kFields[2]));
  w.decoded_bytes = MORVA_TRY(unsigned_field(*v[3], kFields[3], UINT64_MAX, "u64"));
  // A null pointer means the key was left out, a JSON null that it was written without a value;
  // both leave sector_bytes unset.
  if (v[4] && !v[4]->is_null())
    w.sector_bytes = static_cast<std::uint32_t>(MORVA_TRY(unsigned_field(*v[4], kFields[4], UINT32_MAX, "u32")));
  w.source_identity = MORVA_TRY(string_field(*v[5], kFields[5]));
  w.source_sha256 = MORVA_TRY(string_field(*v[6], kFields[6]));
  w.raw_identity = MORVA_TRY(string_field(*v[7], kFields[7]));
  return w;
}

}  // namespace

Result<std::string> workspace_manifest_render(const ImageWorkspace& w) {
  try {
    // The ordered variant keeps insertion order; the plain json type would sort the members by
    // name.
    nlohmann::ordered_json j;
    j["version"] = w.version;
    j["source"] = w.source.string();
    j["directory"] = w.directory.string();
    j["decoded_bytes"] = w.decoded_bytes;
    if (w.sector_bytes)
      j["sector_bytes"] = *w.sector_bytes;
    else
      j["sector_bytes"] = nullptr;
    j["source_identity"] = w.source_identity;
    j["source_sha256"] = w.source_sha256;
    j["raw_identity"] = w.raw_identity;
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::InvalidData, e.what());
  }
}

Result<ImageWorkspace> workspace_manifest_parse(std::string_view text) {
  StrictJsonLimits limits;
  limits.max_bytes = kWorkspaceManifestMaxBytes;
  auto parsed = strict_json_parse(text, limits);
  if (!parsed) return reader_error(parsed.error().message());
  const nlohmann::json& doc = *parsed;
  // Null slots stand for fields not seen yet. The pointers refer into doc, so they are usable just
  // until this function returns; from_values copies what it needs.
  std::array<const nlohmann::json*, 8> values{};
  // The array form has no keys, so its length is the one structural check, and an unset sector
  // size must still be present as null to keep the later values in place.
  if (doc.is_array()) {
    if (doc.size() != kFields.size())
      return reader_error("invalid length " + std::to_string(doc.size()) +
                          ", expected struct ImageWorkspace with 8 elements");
    for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = &doc[i];
    return from_values(values);
  }
  if (!doc.is_object()) return reader_error("invalid type: " + json_type_word(doc) + ", expected struct ImageWorkspace");
  for (const auto& [key, value] : doc.items()) {
    std::size_t i = 0;
    while (i < kFields.size() && kFields[i] != key) ++i;
    if (i == kFields.size()) return reader_error("unknown field `" + key + "`, expected one of " + expected_list());
    values[i] = &value;
  }
  // Runs before from_values, which dereferences the other seven slots without testing them.
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!values[i] && kFields[i] != "sector_bytes") return reader_error("missing field `" + std::string(kFields[i]) + "`");
  return from_values(values);
}

}  // namespace morva::workspace
