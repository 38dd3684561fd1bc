// What identifies a chosen disk again after the inventory list is replaced (by
// a refresh or across an elevated restart): the hint record the hand-off
// carries and its construction from a disk record. The matching rules that use
// it sit with the pages' disk lists (disk_list/disk_selection.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "disk/local_disk.hpp"

namespace morva::elevation {

inline constexpr std::uint8_t kHintUnknownCode = 255;

struct DiskSelectionHint {
  std::optional<std::filesystem::path> path_hint;
  std::optional<std::string> model;
  std::optional<std::string> serial;  // as the inventory reported it
  std::uint64_t capacity_bytes = 0;
  std::uint32_t logical_sector_bytes = 0;
  std::uint8_t connection_bus = kHintUnknownCode;          // ConnectionBus code, 255 unknown
  std::uint8_t observed_usb_transport = kHintUnknownCode;  // UsbTransport code, 255 unknown
  bool operator==(const DiskSelectionHint&) const = default;
};

// None unless the disk has a serial that is not blank and a logical sector
// size that fits 32 bits.
std::optional<DiskSelectionHint> disk_selection_hint_from_disk(const disk::LocalDisk& disk);

}  // namespace morva::elevation
