/*
 * Holds the rules behind the transfer choices and draws nothing. The level range of a compression
 * index drives both the level set on a change and the later clamping, so a new compression needs
 * its name, its range and the choice count changed together.
 */
#include "ui/transfer_choices.hpp"

namespace morva::ui {

bool usb_force_bulk_supported(bool force_bulk_possible, const std::optional<ConnectionInfo>& connection) {
  return force_bulk_possible && connection && connection->bus == ConnectionBus::Usb;
}

std::string usb_transport_closed_text(bool force_bulk, bool supported) {
  if (!force_bulk) return "Auto";
  return supported ? "Force Bulk" : "Force Bulk \u00b7 Unsupported";
}

const char* compression_choice_name(std::uint8_t index) {
  switch (index) {
    case 0: return "Auto";
    case 1: return "None";
    case 2: return "Gzip";
    case 3: return "Zstandard";
    case 4: return "LZ4";
    default: return "Auto";
  }
}

CompressionLevelRange compression_level_range(std::uint8_t index) {
  switch (index) {
    case 1: return {0, 0, 0};
    case 2: return {0, 9, 6};
    case 4: return {0, 0, 0};
    default: return {-7, 22, 1};  // Auto and Zstandard
  }
}

// Zstandard at 19 changed to Gzip gives level 6, while picking Gzip again at 9 keeps the 9. An
// index of 5 or more is ignored.
void compression_choice_set(CompressionChoice& choice, std::uint8_t index) {
  if (index >= kCompressionChoiceCount || index == choice.index) return;
  choice.index = index;
  choice.level = compression_level_range(index).fallback;
}

// Gzip at 12 becomes 9; None and LZ4 force 0.
void compression_level_clamp(CompressionChoice& choice) {
  const CompressionLevelRange r = compression_level_range(choice.index);
  choice.level = clamp_to(choice.level, r.minimum, r.maximum);
}

}  // namespace morva::ui
