// The request a window without administrator rights hands to the elevated
// instance it starts, and its JSON form in the one-shot hand-off file.
//
// Holds the record types (ElevationRequest and what it carries), the compact
// writer with its fixed member order, the strict reader (one object, no
// unknown or repeated member, exact integer widths, exact lower-case words),
// the bounds both sides apply (elevation_request_validate), and the SSH form's
// endpoint hint. A request never carries a password, a key or a passphrase:
// there is no member for one.
//
// Not here: where the file lives and how it is protected (handoff_folder),
// reading it from disk (handoff_read), starting the elevated window
// (elevation_request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "elevation/disk_selection_hint.hpp"
#include "elevation/elevation_error.hpp"
#include "ui/language.hpp"

namespace morva::elevation {

// Largest hand-off text, in bytes, on both sides.
inline constexpr std::size_t kHandoffMaxBytes = 65536;

enum class ElevationOperation : std::uint8_t {
  DiskToDisk = 0,
  DiskToImage = 1,
  ImageToDisk = 2,
  RemoteToDisk = 3,
  RemoteToImage = 4,
  BrowseImage = 5,
  CreateImage = 6,
  RestoreFile = 7,
};

// The setup words the hand-off carries, with the codes the window uses.
enum class HandoffCopyMode : std::uint8_t { Full = 0, Fast = 1 };
enum class HandoffImageFormat : std::uint8_t { Raw = 0, Gzip = 1, Zstandard = 2, Lz4 = 3 };
enum class HandoffUsbPreference : std::uint8_t { Auto = 0, ForceBulk = 1 };

// The disk hints travel as the window's own selection hint (disk_selection):
// a bus or transport code of kHintUnknownCode is written as no member and an
// absent or null member is read as that code.

// The SSH endpoint of the connection form; never a secret.
struct RemoteEndpointHint {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  bool operator==(const RemoteEndpointHint&) const = default;
};

// The remembered page setup; an absent member keeps the window's start value.
struct ElevationSetup {
  std::optional<ui::Language> language;
  std::optional<bool> show_all_source_disks;
  std::optional<bool> show_all_destination_disks;
  std::optional<HandoffCopyMode> read_mode;
  std::optional<HandoffCopyMode> write_mode;
  std::optional<std::uint32_t> block_size_bytes;
  std::optional<HandoffImageFormat> image_format;
  std::optional<bool> repair_gpt;
  std::optional<bool> verify_destination;
  std::optional<bool> validate_image;
  std::optional<bool> verify_image_hash;
  std::optional<HandoffUsbPreference> source_usb_transport_preference;
  std::optional<HandoffUsbPreference> destination_usb_transport_preference;
  std::optional<RemoteEndpointHint> remote_endpoint;
  bool operator==(const ElevationSetup&) const = default;
};

struct ElevationRequest {
  std::uint16_t version = 1;
  ElevationOperation operation = ElevationOperation::DiskToDisk;
  std::optional<std::filesystem::path> source_path;
  std::optional<std::filesystem::path> destination_path;
  std::optional<std::filesystem::path> image_path;
  std::optional<std::string> source_identity;
  std::optional<std::string> destination_identity;
  std::optional<std::string> image_format;
  std::optional<std::uint32_t> block_size_bytes;
  std::optional<DiskSelectionHint> source_disk;
  std::optional<DiskSelectionHint> destination_disk;
  std::optional<ElevationSetup> setup;
  bool operator==(const ElevationRequest&) const = default;
};

std::string_view elevation_operation_word(ElevationOperation operation);

// Compact JSON in the fixed member order. Fails (kind invalid data, "path is
// not valid UTF-8 text" or "text is not valid UTF-8") only when a path or a
// text cannot be written as a JSON string.
Result<std::string> elevation_request_write_json(const ElevationRequest& request);

// Appends one disk hint object (or null) to `out`.
Status disk_selection_hint_write_json(const std::optional<DiskSelectionHint>& hint, std::string& out);

// Parses the bytes of a hand-off file. Any refusal is of kind invalid data;
// its message says what was wrong (the elevated reader drops it).
Result<ElevationRequest> elevation_request_from_json(std::string_view bytes);

// The bounds both sides apply: NotRequired for operations above
// remote_to_disk, InvalidSetup with the failed bound's text otherwise.
ElevationStatus elevation_request_validate(const ElevationRequest& request);

// 1 to 512 bytes of UTF-8 with no control character (below U+0020, U+007F to
// U+009F); otherwise InvalidSetup "invalid setup value".
ElevationStatus handoff_text_field_check(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool handoff_utf8_valid(std::string_view bytes);

// The SSH page's connection form as far as the hint reads it.
struct RemoteConnectionForm {
  std::string host;
  std::string port;
  std::string username;
};

// The trimmed host and user name, and the port when the text as typed is a
// decimal 1..65535 with an optional leading "+"; none when host and user name
// are both empty.
std::optional<RemoteEndpointHint> remote_endpoint_hint_from_form(const RemoteConnectionForm& form);

}  // namespace morva::elevation
