// The choices of a remote transfer that more than one page draws: the USB
// transport preference of a disk (with whether Force Bulk can be offered for
// it) and the compression of the helper stream with its level, plus the
// clamped number field they sit beside.
//
// The model half (texts, ranges, the level rule) is plain code; the widgets
// are in transfer_choices_ui.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection_info.hpp"
#include "ui/language.hpp"

namespace morva::ui {

// --- USB transport ------------------------------------------------------------

// Force Bulk can be offered: the caller allows it and the disk is on the usb bus.
bool usb_force_bulk_supported(bool force_bulk_possible, const std::optional<ConnectionInfo>& connection);
// "Auto", "Force Bulk", or "Force Bulk · Unsupported" for a stored Force Bulk
// that cannot be offered now.
std::string usb_transport_closed_text(bool force_bulk, bool supported);

// One row: "USB transport" and a combo box with `id` (entries `id`-auto and
// `id`-force-bulk; the latter enabled only when supported), followed by the
// unsupported note when Force Bulk cannot be offered. A stored Force Bulk is
// kept when support goes. True when the choice changed.
bool usb_transport_selector(Language language, bool* force_bulk, const std::optional<ConnectionInfo>& connection,
                            std::string_view id, bool force_bulk_possible);

// --- transfer compression --------------------------------------------------------

// Indices of the compression choices: 0 Auto, 1 None, 2 Gzip, 3 Zstandard, 4 LZ4.
inline constexpr std::uint8_t kCompressionChoiceCount = 5;
const char* compression_choice_name(std::uint8_t index);

struct CompressionLevelRange {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t fallback = 0;  // the level a change to this compression sets
  bool operator==(const CompressionLevelRange&) const = default;
};
CompressionLevelRange compression_level_range(std::uint8_t index);

struct CompressionChoice {
  std::uint8_t index = 4;  // LZ4
  std::int32_t level = 0;
  bool operator==(const CompressionChoice&) const = default;
};
// Choosing another compression sets it and its default level; the same one
// changes nothing.
void compression_choice_set(CompressionChoice& choice, std::uint8_t index);
// The level kept inside the compression's range.
void compression_level_clamp(CompressionChoice& choice);

// The compression combo box (`id`, entries `id`-0 .. `id`-4). True when the
// compression changed.
bool transfer_compression_selector(Language language, CompressionChoice* choice, std::string_view id);
// The level field ("Level " / "Nivel "), disabled when the range holds one value.
bool compression_level_field(Language language, CompressionChoice* choice, std::string_view id);

// --- numbers --------------------------------------------------------------------

template <typename T>
T clamp_to(T value, T minimum, T maximum) {
  return value < minimum ? minimum : (value > maximum ? maximum : value);
}

// A drag field over an unsigned value that always stays in [minimum, maximum]
// (also when typed with Ctrl+click); `suffix` follows the number, `prefix`
// precedes it. True when the value changed.
bool clamped_drag_u32(std::string_view id, std::uint32_t* value, std::uint32_t minimum, std::uint32_t maximum,
                      float speed, std::string_view suffix, float width, std::string_view prefix = {});

}  // namespace morva::ui
