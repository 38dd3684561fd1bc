/*
 * Copies the identifying fields of a disk record into a hint, and refuses a disk whose serial is
 * missing or blank or whose sector size is missing or too large.
 */
#include "elevation/disk_selection_hint.hpp"

namespace morva::elevation {

std::optional<DiskSelectionHint> disk_selection_hint_from_disk(const disk::LocalDisk& disk) {
  // Trimming serves this test only; the hint keeps the serial untrimmed.
  if (!disk.serial || disk::trim_white(*disk.serial).empty()) return std::nullopt;
  if (!disk.logical_sector_bytes || *disk.logical_sector_bytes > UINT32_MAX) return std::nullopt;
  DiskSelectionHint hint;
  hint.path_hint = std::filesystem::path(disk.path);
  hint.model = disk.model;
  hint.serial = disk.serial;
  hint.capacity_bytes = disk.size_bytes;
  hint.logical_sector_bytes = static_cast<std::uint32_t>(*disk.logical_sector_bytes);
  if (disk.connection) {
    // A bus or transport that is absent leaves the code at 255.
    if (disk.connection->bus) hint.connection_bus = static_cast<std::uint8_t>(*disk.connection->bus);
    if (disk.connection->active_transport)
      hint.observed_usb_transport = static_cast<std::uint8_t>(*disk.connection->active_transport);
  }
  return hint;
}

}  // namespace morva::elevation
