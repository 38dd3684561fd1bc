/*
 * Turns an ElevationRequest into JSON text and back, and judges whether its values are acceptable.
 * Writing appends to one string by hand, in a fixed member order; reading parses strictly and
 * passes each member through a small typed reader that checks form and width only. Limits, text
 * rules and the set of accepted operations belong to elevation_request_validate, which neither the
 * writer nor the reader calls, so callers have to run it themselves. Writer, reader and their
 * lists of member names must change together, because the reader refuses a member it does not
 * know.
 */
#include "elevation/handoff_format.hpp"

#include <array>
#include <limits>

#include "core/connection_info.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::elevation {
namespace {

// Both limits count bytes of UTF-8, not characters, and are inclusive: a text of 512 bytes passes
// and one of 513 is refused.
constexpr std::size_t kPathMaxBytes = 32760;
constexpr std::size_t kTextMaxBytes = 512;
// 64 MiB, or 67,108,864 bytes; this value itself is still accepted.
constexpr std::uint32_t kBlockSizeMax = 64u << 20;

// A word's position is the numeric value of its ElevationOperation: the writer indexes the table
// with it and read_word casts the position back. Reordering or inserting words changes what a
// request means.
constexpr std::array<std::string_view, 8> kOperationWords = {
    "disk_to_disk",    "disk_to_image", "image_to_disk", "remote_to_disk",
    "remote_to_image", "browse_image",  "create_image",  "restore_file",
};

bool write_json_string(std::string_view text, std::string& out) {
  // Checked before the first byte is appended, so a refused text adds nothing to `out`.
  if (!handoff_utf8_valid(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below; the unsigned copy keeps UTF-8 bytes intact.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

// `first` belongs to one object and is cleared by its first member, so each nested object needs a
// flag of its own. The name is not escaped and must therefore be plain text.
void write_name(std::string_view name, std::string& out, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out += name;
  out += "\":";
}

// These words have to match the tables that read_word uses further down, or a written request
// cannot be read back.
std::string_view language_word(ui::Language v) { return v == ui::Language::Spanish ? "spanish" : "english"; }
std::string_view copy_mode_word(HandoffCopyMode v) { return v == HandoffCopyMode::Full ? "full" : "fast"; }
std::string_view image_format_word(HandoffImageFormat v) {
  switch (v) {
    case HandoffImageFormat::Raw: return "raw";
    case HandoffImageFormat::Gzip: return "gzip";
    case HandoffImageFormat::Zstandard: return "zstandard";
    case HandoffImageFormat::Lz4: return "lz4";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new format is left out.
  return "raw";
}
// The saved transfer job's words for the preference: one table for both files.
std::string_view usb_preference_word(HandoffUsbPreference v) {
  // Any value other than ForceBulk is written as Auto.
  return transfer::usb_transport_preference_serialize(v == HandoffUsbPreference::ForceBulk
                                                          ? imaging::UsbTransportPreference::ForceBulk
                                                          : imaging::UsbTransportPreference::Auto);
}
std::optional<HandoffUsbPreference> usb_preference_from_word(std::string_view word) {
  // An unknown word gives none, which read_table_word reports as an error; a known word that is
  // not ForceBulk becomes Auto.
  const auto preference = transfer::usb_transport_preference_deserialize(word);
  if (!preference) return std::nullopt;
  return *preference == imaging::UsbTransportPreference::ForceBulk ? HandoffUsbPreference::ForceBulk
                                                                   : HandoffUsbPreference::Auto;
}

// An unset value is written as null instead of being left out; absent() makes the two equal on
// reading. The result of `word` is not escaped, so it must be plain text.
template <typename T, typename F>
void write_optional_word(std::string_view name, const std::optional<T>& v, F word, std::string& out, bool& first) {
  write_name(name, out, first);
  if (v) {
    out.push_back('"');
    out += word(*v);
    out.push_back('"');
  } else {
    out += "null";
  }
}

void write_optional_bool(std::string_view name, const std::optional<bool>& v, std::string& out, bool& first) {
  write_name(name, out, first);
  out += !v ? "null" : (*v ? "true" : "false");
}

template <typename T>
void write_optional_number(std::string_view name, const std::optional<T>& v, std::string& out, bool& first) {
  write_name(name, out, first);
  // std::to_string takes a 16-bit port as an integer, so 22 is written as the digits 22 and not as
  // a character.
  out += v ? std::to_string(*v) : std::string("null");
}

Status text_error(bool path) {
  return fail(ErrorKind::InvalidData, path ? "path is not valid UTF-8 text" : "text is not valid UTF-8");
}

// Writes every member, with null for an unset one, unlike the request's top level, which leaves
// unset members out. A failure leaves a half-written object in `out`, which is harmless because
// elevation_request_write_json then drops the whole string.
Status write_setup(const ElevationSetup& s, std::string& out) {
  bool first = true;
  out.push_back('{');
  write_optional_word("language", s.language, language_word, out, first);
  write_optional_bool("show_all_source_disks", s.show_all_source_disks, out, first);
  write_optional_bool("show_all_destination_disks", s.show_all_destination_disks, out, first);
  write_optional_word("read_mode", s.read_mode, copy_mode_word, out, first);
  write_optional_word("write_mode", s.write_mode, copy_mode_word, out, first);
  write_optional_number("block_size_bytes", s.block_size_bytes, out, first);
  write_optional_word("image_format", s.image_format, image_format_word, out, first);
  write_optional_bool("repair_gpt", s.repair_gpt, out, first);
  write_optional_bool("verify_destination", s.verify_destination, out, first);
  write_optional_bool("validate_image", s.validate_image, out, first);
  write_optional_bool("verify_image_hash", s.verify_image_hash, out, first);
  write_optional_word("source_usb_transport_preference", s.source_usb_transport_preference, usb_preference_word, out,
                      first);
  write_optional_word("destination_usb_transport_preference", s.destination_usb_transport_preference,
                      usb_preference_word, out, first);
  write_name("remote_endpoint", out, first);
  if (!s.remote_endpoint) {
    out += "null";
  } else {
    const RemoteEndpointHint& e = *s.remote_endpoint;
    // The outer flag is already false here; sharing it would put a comma before "host".
    bool efirst = true;
    out.push_back('{');
    write_name("host", out, efirst);
    if (!e.host)
      out += "null";
    else if (!write_json_string(*e.host, out))
      return text_error(false);
    write_optional_number("port", e.port, out, efirst);
    write_name("username", out, efirst);
    if (!e.username)
      out += "null";
    else if (!write_json_string(*e.username, out))
      return text_error(false);
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

// ---- reading ----

std::unexpected<Error> malformed(std::string message) {
  return std::unexpected<Error>(Error(ErrorKind::InvalidData, std::move(message)));
}

// A missing member and an explicit null mean the same to the optional readers. A mandatory member
// needs its own test, because contains() is true for null.
bool absent(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null();
}

Result<std::optional<std::string>> read_text(const nlohmann::json& object, const char* name) {
  if (absent(object, name)) return std::optional<std::string>{};
  const nlohmann::json& v = object.at(name);
  // The type is tested first because get<std::string>() throws on any other type. An empty string
  // is returned as a set value and left for validation to refuse.
  if (!v.is_string()) return malformed(std::string(name) + " must be a JSON string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<std::filesystem::path>> read_path(const nlohmann::json& object, const char* name) {
  auto text = MORVA_TRY(read_text(object, name));
  if (!text) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::filesystem::path(*text));
}

Result<std::optional<bool>> read_bool(const nlohmann::json& object, const char* name) {
  if (absent(object, name)) return std::optional<bool>{};
  const nlohmann::json& v = object.at(name);
  // Nothing is converted: 0, 1 and "true" are errors.
  if (!v.is_boolean()) return malformed(std::string(name) + " must be true or false");
  return std::optional<bool>(v.get<bool>());
}

// Compares in 64 bits before any caller narrows the number, so the later casts lose nothing.
Result<std::uint64_t> read_unsigned(const nlohmann::json& v, const char* name, std::uint64_t max) {
  const std::uint64_t n = MORVA_TRY(json_u64(v, name));
  if (n > max) return malformed(std::string(name) + " is out of range");
  return n;
}

template <typename T>
Result<std::optional<T>> read_optional_unsigned(const nlohmann::json& object, const char* name) {
  if (absent(object, name)) return std::optional<T>{};
  // The limit is the target type's own maximum: for a port, 65536 exceeds 65535 and is an error
  // instead of wrapping to 0.
  const std::uint64_t n = MORVA_TRY(read_unsigned(object.at(name), name, std::numeric_limits<T>::max()));
  return std::optional<T>(static_cast<T>(n));
}

template <typename T, std::size_t N>
Result<std::optional<T>> read_word(const nlohmann::json& object, const char* name,
                                   const std::array<std::string_view, N>& words) {
  if (absent(object, name)) return std::optional<T>{};
  const nlohmann::json& v = object.at(name);
  if (!v.is_string()) return malformed(std::string(name) + " must be a word");
  const std::string& text = v.get_ref<const std::string&>();
  // The match is exact, including case, and the position becomes the enumerator: "lz4" is at index
  // 3, so T gets the value 3.
  for (std::size_t i = 0; i < N; ++i)
    if (text == words[i]) return std::optional<T>(static_cast<T>(i));
  return malformed(std::string(name) + " has an unknown word");
}

// The order in these three tables must follow the enumerators, because read_word casts the
// position, and the words must equal those the *_word functions write.
constexpr std::array<std::string_view, 2> kLanguageWords = {"english", "spanish"};
constexpr std::array<std::string_view, 2> kCopyModeWords = {"full", "fast"};
constexpr std::array<std::string_view, 4> kImageFormatWords = {"raw", "gzip", "zstandard", "lz4"};

// A word read through the word table that owns it (the connection record's
// bus and transport, the saved job's USB preference), kept as `Out`.
template <typename Out, typename Code>
Result<std::optional<Out>> read_table_word(const nlohmann::json& object, const char* name,
                                           std::optional<Code> (*from_word)(std::string_view)) {
  // `Code` is whatever the word function yields, and its number is carried over unchanged. For the
  // bus and the transport that turns an enumerator into the byte the hint stores; for the USB
  // preference both types are the same and the cast does nothing.
  if (absent(object, name)) return std::optional<Out>{};
  const nlohmann::json& v = object.at(name);
  if (!v.is_string()) return malformed(std::string(name) + " must be a word");
  const std::optional<Code> code = from_word(v.get_ref<const std::string&>());
  if (!code) return malformed(std::string(name) + " has an unknown word");
  return std::optional<Out>(static_cast<Out>(*code));
}

// Capacity and sector size are mandatory, because the writer puts them into each hint; the other
// members may be missing. A zero size still gets through here and is refused by disk_hint_check.
Result<std::optional<DiskSelectionHint>> read_disk_hint(const nlohmann::json& object, const char* name) {
  if (absent(object, name)) return std::optional<DiskSelectionHint>{};
  const nlohmann::json& v = object.at(name);
  MORVA_CHECK(json_reject_unknown_members(v, name,
                                          {"path_hint", "model", "serial", "capacity_bytes", "logical_sector_bytes",
                                           "connection_bus", "observed_usb_transport"}));
  DiskSelectionHint hint;
  hint.path_hint = MORVA_TRY(read_path(v, "path_hint"));
  hint.model = MORVA_TRY(read_text(v, "model"));
  hint.serial = MORVA_TRY(read_text(v, "serial"));
  if (!v.contains("capacity_bytes")) return malformed("capacity_bytes is missing");
  hint.capacity_bytes =
      MORVA_TRY(read_unsigned(v.at("capacity_bytes"), "capacity_bytes", std::numeric_limits<std::uint64_t>::max()));
  if (!v.contains("logical_sector_bytes")) return malformed("logical_sector_bytes is missing");
  hint.logical_sector_bytes = static_cast<std::uint32_t>(MORVA_TRY(
      read_unsigned(v.at("logical_sector_bytes"), "logical_sector_bytes", std::numeric_limits<std::uint32_t>::max())));
  // A missing word becomes the unknown code, the counterpart of the writer, which leaves out codes
  // that have no word.
  hint.connection_bus = MORVA_TRY(read_table_word<std::uint8_t>(v, "connection_bus", &connection_bus_from_word))
                            .value_or(kHintUnknownCode);
  hint.observed_usb_transport =
      MORVA_TRY(read_table_word<std::uint8_t>(v, "observed_usb_transport", &usb_transport_from_word))
          .value_or(kHintUnknownCode);
  return std::optional<DiskSelectionHint>(std::move(hint));
}

// An empty object gives an endpoint that is set but has no fields, which differs from a missing or
// null one.
Result<std::optional<RemoteEndpointHint>> read_endpoint(const nlohmann::json& object) {
  if (absent(object, "remote_endpoint")) return std::optional<RemoteEndpointHint>{};
  const nlohmann::json& v = object.at("remote_endpoint");
  MORVA_CHECK(json_reject_unknown_members(v, "remote_endpoint", {"host", "port", "username"}));
  RemoteEndpointHint e;
  e.host = MORVA_TRY(read_text(v, "host"));
  e.port = MORVA_TRY(read_optional_unsigned<std::uint16_t>(v, "port"));
  e.username = MORVA_TRY(read_text(v, "username"));
  return std::optional<RemoteEndpointHint>(std::move(e));
}

Result<std::optional<ElevationSetup>> read_setup(const nlohmann::json& object) {
  if (absent(object, "setup")) return std::optional<ElevationSetup>{};
  const nlohmann::json& v = object.at("setup");
  // The list must name every member write_setup writes. One forgotten here makes the reader refuse
  // the whole request, not just that member.
  MORVA_CHECK(json_reject_unknown_members(
      v, "setup",
      {"language", "show_all_source_disks", "show_all_destination_disks", "read_mode", "write_mode", "block_size_bytes",
       "image_format", "repair_gpt", "verify_destination", "validate_image", "verify_image_hash",
       "source_usb_transport_preference", "destination_usb_transport_preference", "remote_endpoint"}));
  ElevationSetup s;
  s.language = MORVA_TRY((read_word<ui::Language>(v, "language", kLanguageWords)));
  s.show_all_source_disks = MORVA_TRY(read_bool(v, "show_all_source_disks"));
  s.show_all_destination_disks = MORVA_TRY(read_bool(v, "show_all_destination_disks"));
  s.read_mode = MORVA_TRY((read_word<HandoffCopyMode>(v, "read_mode", kCopyModeWords)));
  s.write_mode = MORVA_TRY((read_word<HandoffCopyMode>(v, "write_mode", kCopyModeWords)));
  s.block_size_bytes = MORVA_TRY(read_optional_unsigned<std::uint32_t>(v, "block_size_bytes"));
  s.image_format = MORVA_TRY((read_word<HandoffImageFormat>(v, "image_format", kImageFormatWords)));
  s.repair_gpt = MORVA_TRY(read_bool(v, "repair_gpt"));
  s.verify_destination = MORVA_TRY(read_bool(v, "verify_destination"));
  s.validate_image = MORVA_TRY(read_bool(v, "validate_image"));
  s.verify_image_hash = MORVA_TRY(read_bool(v, "verify_image_hash"));
  s.source_usb_transport_preference = MORVA_TRY(
      (read_table_word<HandoffUsbPreference>(v, "source_usb_transport_preference", &usb_preference_from_word)));
  s.destination_usb_transport_preference = MORVA_TRY(
      (read_table_word<HandoffUsbPreference>(v, "destination_usb_transport_preference", &usb_preference_from_word)));
  s.remote_endpoint = MORVA_TRY(read_endpoint(v));
  return std::optional<ElevationSetup>(std::move(s));
}

// An unset path passes, while a set but empty one is refused. Invalid UTF-8 gets the same message
// as a wrong length.
ElevationStatus path_check(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const std::string& text = path->native();
  if (text.empty() || text.size() > kPathMaxBytes || !handoff_utf8_valid(text))
    return elevation_fail(ElevationError::invalid_setup("invalid path length"));
  return {};
}

ElevationStatus optional_text_check(const std::optional<std::string>& text) {
  if (!text) return {};
  return handoff_text_field_check(*text);
}

ElevationStatus disk_hint_check(const std::optional<DiskSelectionHint>& hint) {
  if (!hint) return {};
  const std::uint32_t sector = hint->logical_sector_bytes;
  // A power of two shares no bit with the number below it: 512 & 511 is 0 and passes, while 520 &
  // 519 is 512 and is refused. Zero needs its own test because it would pass the bit test.
  if (hint->capacity_bytes == 0 || sector == 0 || (sector & (sector - 1)) != 0)
    return elevation_fail(ElevationError::invalid_setup("invalid disk geometry"));
  if (hint->path_hint) {
    const std::string p = hint->path_hint->string();
    if (p.empty() || p.size() > kPathMaxBytes || !handoff_utf8_valid(p))
      return elevation_fail(ElevationError::invalid_setup("invalid disk path hint"));
  }
  if (auto r = optional_text_check(hint->model); !r) return r;
  return optional_text_check(hint->serial);
}

// A fixed set of six characters, so the result does not depend on the locale as isspace does.
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Text made only of spaces ends up empty, and the test for empty keeps front() and back() off an
// empty view.
std::string trimmed(std::string_view s) {
  while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool handoff_utf8_valid(std::string_view bytes) { return utf8_is_valid(bytes); }

std::string_view elevation_operation_word(ElevationOperation operation) {
  // The remainder keeps the index inside the table for any value of the enumeration's type.
  return kOperationWords[static_cast<std::size_t>(operation) % kOperationWords.size()];
}

// Appends to `out` in place and writes null for no hint. Inside a hint unset members are left out,
// which the reader treats like null.
Status disk_selection_hint_write_json(const std::optional<DiskSelectionHint>& hint, std::string& out) {
  if (!hint) {
    out += "null";
    return {};
  }
  bool first = true;
  out.push_back('{');
  const auto text_member = [&](std::string_view name, const std::optional<std::string>& v) {
    // True means "no error", so an unset member counts as success and writes nothing.
    if (!v) return true;
    write_name(name, out, first);
    return write_json_string(*v, out);
  };
  if (hint->path_hint && !text_member("path_hint", hint->path_hint->string())) return text_error(true);
  if (!text_member("model", hint->model) || !text_member("serial", hint->serial)) return text_error(false);
  write_name("capacity_bytes", out, first);
  out += std::to_string(hint->capacity_bytes);
  write_name("logical_sector_bytes", out, first);
  out += std::to_string(hint->logical_sector_bytes);
  // A code outside the word list (the unknown code 255) is not known.
  if (hint->connection_bus <= static_cast<std::uint8_t>(ConnectionBus::Unknown)) {
    write_name("connection_bus", out, first);
    out.push_back('"');
    out += connection_bus_word(static_cast<ConnectionBus>(hint->connection_bus));
    out.push_back('"');
  }
  if (hint->observed_usb_transport <= static_cast<std::uint8_t>(UsbTransport::Unknown)) {
    write_name("observed_usb_transport", out, first);
    out.push_back('"');
    out += usb_transport_word(static_cast<UsbTransport>(hint->observed_usb_transport));
    out.push_back('"');
  }
  out.push_back('}');
  return {};
}

// Version and operation are always written; the other members appear only when set. The text grows
// in a local string, so an error leaves the caller with no partial JSON. The only fault caught
// here is text that is not UTF-8; limits are left to elevation_request_validate.
Result<std::string> elevation_request_write_json(const ElevationRequest& r) {
  std::string out;
  bool first = true;
  out.push_back('{');
  write_name("version", out, first);
  out += std::to_string(r.version);
  write_name("operation", out, first);
  out.push_back('"');
  out += elevation_operation_word(r.operation);
  out.push_back('"');
  const auto path_member = [&](std::string_view name, const std::optional<std::filesystem::path>& p) -> Status {
    if (!p) return {};
    write_name(name, out, first);
    if (!write_json_string(p->native(), out)) return text_error(true);
    return {};
  };
  const auto text_member = [&](std::string_view name, const std::optional<std::string>& t) -> Status {
    if (!t) return {};
    write_name(name, out, first);
    if (!write_json_string(*t, out)) return text_error(false);
    return {};
  };
  MORVA_CHECK(path_member("source_path", r.source_path));
  MORVA_CHECK(path_member("destination_path", r.destination_path));
  MORVA_CHECK(path_member("image_path", r.image_path));
  MORVA_CHECK(text_member("source_identity", r.source_identity));
  MORVA_CHECK(text_member("destination_identity", r.destination_identity));
  MORVA_CHECK(text_member("image_format", r.image_format));
  if (r.block_size_bytes) {
    write_name("block_size_bytes", out, first);
    out += std::to_string(*r.block_size_bytes);
  }
  if (r.source_disk) {
    write_name("source_disk", out, first);
    // The hint is known to be set here, so the writer's null branch is not taken.
    MORVA_CHECK(disk_selection_hint_write_json(r.source_disk, out));
  }
  if (r.destination_disk) {
    write_name("destination_disk", out, first);
    MORVA_CHECK(disk_selection_hint_write_json(r.destination_disk, out));
  }
  if (r.setup) {
    write_name("setup", out, first);
    MORVA_CHECK(write_setup(*r.setup, out));
  }
  out.push_back('}');
  return out;
}

Result<ElevationRequest> elevation_request_from_json(std::string_view bytes) {
  // Parsing comes first and the member list second, so the readers below deal with a parsed value
  // whose unknown members have been refused. Any failing step returns at once, and no half-filled
  // request reaches the caller.
  const nlohmann::json root = MORVA_TRY(strict_json_parse(bytes, StrictJsonLimits{kHandoffMaxBytes + 1, 16}));
  MORVA_CHECK(json_reject_unknown_members(
      root, "request",
      {"version", "operation", "source_path", "destination_path", "image_path", "source_identity",
       "destination_identity", "image_format", "block_size_bytes", "source_disk", "destination_disk", "setup"}));
  ElevationRequest r;
  if (!root.contains("version")) return malformed("version is missing");
  // Any 16-bit version is accepted here, so a request with version 2 is still read and then gets
  // its own "unsupported version" error from elevation_request_validate.
  r.version = static_cast<std::uint16_t>(MORVA_TRY(read_unsigned(root.at("version"), "version", 0xFFFF)));
  if (!root.contains("operation")) return malformed("operation is missing");
  const auto operation = MORVA_TRY((read_word<ElevationOperation>(root, "operation", kOperationWords)));
  // Catches "operation": null, which passes contains() but makes read_word return none.
  if (!operation) return malformed("operation is missing");
  r.operation = *operation;
  r.source_path = MORVA_TRY(read_path(root, "source_path"));
  r.destination_path = MORVA_TRY(read_path(root, "destination_path"));
  r.image_path = MORVA_TRY(read_path(root, "image_path"));
  r.source_identity = MORVA_TRY(read_text(root, "source_identity"));
  r.destination_identity = MORVA_TRY(read_text(root, "destination_identity"));
  r.image_format = MORVA_TRY(read_text(root, "image_format"));
  r.block_size_bytes = MORVA_TRY(read_optional_unsigned<std::uint32_t>(root, "block_size_bytes"));
  // For both disks, a hint that is absent or null leaves the field unset, and validation then
  // skips it.
  r.source_disk = MORVA_TRY(read_disk_hint(root, "source_disk"));
  r.destination_disk = MORVA_TRY(read_disk_hint(root, "destination_disk"));
  r.setup = MORVA_TRY(read_setup(root));
  return r;
}

// Used for the identities, the format, the disk model and serial, and the endpoint's host and
// user. An empty text is refused, so a caller with nothing to say must leave the field unset.
ElevationStatus handoff_text_field_check(std::string_view text) {
  const auto bad = [] { return elevation_fail(ElevationError::invalid_setup("invalid setup value")); };
  if (text.empty() || text.size() > kTextMaxBytes) return bad();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = utf8_decode_at(text, i);
    // Refuses broken UTF-8 and the control characters: below U+0020, and from U+007F to U+009F.
    // U+0085 is refused and U+00A0 passes. The loop advances only through utf8_decode_at, which
    // moves `i` past the character it decoded.
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return bad();
  }
  return {};
}

// Stops at the first rule broken, so the order of the tests decides which error a request with
// several faults reports.
ElevationStatus elevation_request_validate(const ElevationRequest& r) {
  if (r.version != 1) return elevation_fail(ElevationError::invalid_setup("unsupported version"));
  // Relies on the operations handled by a hand-off coming first in the enumeration, with
  // RemoteToDisk last among them. Later ones, such as browse_image, have a word and can be read,
  // but end here as not_required.
  if (static_cast<std::uint8_t>(r.operation) > static_cast<std::uint8_t>(ElevationOperation::RemoteToDisk))
    return elevation_fail(ElevationError::not_required());
  // The list holds pointers because an initializer list of the optionals themselves would copy
  // each one.
  for (const auto* p : {&r.source_path, &r.destination_path, &r.image_path})
    if (auto c = path_check(*p); !c) return c;
  for (const auto* t : {&r.source_identity, &r.destination_identity, &r.image_format})
    if (auto c = optional_text_check(*t); !c) return c;
  // 67,108,864 passes, 67,108,865 and 0 do not. The block size inside the setup is a separate
  // field and is held to the same limit below.
  if (r.block_size_bytes && (*r.block_size_bytes == 0 || *r.block_size_bytes > kBlockSizeMax))
    return elevation_fail(ElevationError::invalid_setup("invalid block size"));
  if (auto c = disk_hint_check(r.source_disk); !c) return c;
  if (auto c = disk_hint_check(r.destination_disk); !c) return c;
  // The setup's words need no test here, since the readers produce only values found in their
  // tables.
  if (r.setup) {
    const ElevationSetup& s = *r.setup;
    if (s.block_size_bytes && (*s.block_size_bytes == 0 || *s.block_size_bytes > kBlockSizeMax))
      return elevation_fail(ElevationError::invalid_setup("invalid setup block size"));
    if (s.remote_endpoint) {
      if (auto c = optional_text_check(s.remote_endpoint->host); !c) return c;
      if (auto c = optional_text_check(s.remote_endpoint->username); !c) return c;
    }
  }
  return {};
}

// Host and user name are trimmed and kept only when something remains. With both blank there is no
// hint, even if a port was typed.
std::optional<RemoteEndpointHint> remote_endpoint_hint_from_form(const RemoteConnectionForm& form) {
  const std::string host = trimmed(form.host);
  const std::string user = trimmed(form.username);
  if (host.empty() && user.empty()) return std::nullopt;
  RemoteEndpointHint hint;
  if (!host.empty()) hint.host = host;
  if (!user.empty()) hint.username = user;
  // The port is not trimmed: "+22" gives 22, while " 22" stops at the space and gives no port.
  std::string_view digits = form.port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty()) {
    std::uint32_t value = 0;
    bool ok = true;
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit also prevents overflow: the value is at most 65535 before the
      // next step, so it reaches 655,359 at most. "65536" becomes 6553 and then 65536, which is
      // refused.
      if (value > 65535) {
        ok = false;
        break;
      }
    }
    // A port that is malformed, too large or 0 is simply left unset; host and user name are still
    // returned.
    if (ok && value != 0) hint.port = static_cast<std::uint16_t>(value);
  }
  return hint;
}

}  // namespace morva::elevation
