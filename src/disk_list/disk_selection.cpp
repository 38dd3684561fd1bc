#include "disk_list/disk_selection.hpp"

#include "disk_list/disk_texts.hpp"

namespace morva::page_parts {

bool disk_eligible_as_destination(const disk::LocalDisk& disk) {
  return disk_protection_text(ui::Language::English, disk).first;
}

bool disk_matches_selection_hint(const DiskSelectionHint& hint, bool require_eligible, const disk::LocalDisk& disk,
                                 DiskEligibleTest eligible) {
  const auto candidate = disk_selection_hint_from_disk(disk);
  if (!candidate) return false;
  const bool same = candidate->capacity_bytes == hint.capacity_bytes && candidate->serial == hint.serial &&
                    candidate->model == hint.model && candidate->logical_sector_bytes == hint.logical_sector_bytes &&
                    candidate->connection_bus == hint.connection_bus &&
                    candidate->observed_usb_transport == hint.observed_usb_transport;
  if (!same) return false;
  return !require_eligible || eligible(disk);
}

std::optional<std::size_t> disk_find_by_selection_hint(const std::vector<disk::LocalDisk>& disks,
                                                       const DiskSelectionHint& hint, bool require_eligible,
                                                       DiskEligibleTest eligible) {
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (disk_matches_selection_hint(hint, require_eligible, disks[i], eligible)) matches.push_back(i);
  if (matches.size() == 1) return matches.front();
  if (matches.size() < 2 || !hint.path_hint) return std::nullopt;
  std::optional<std::size_t> by_path;
  std::size_t count = 0;
  for (std::size_t i : matches) {
    // Component-wise comparison of the two paths.
    if (std::filesystem::path(disks[i].path).compare(*hint.path_hint) == 0) {
      by_path = i;
      ++count;
    }
  }
  return count == 1 ? by_path : std::nullopt;
}

DiskSelectionPair disk_selection_pair_resolve(const std::vector<disk::LocalDisk>& disks,
                                              const std::optional<DiskSelectionHint>& source,
                                              const std::optional<DiskSelectionHint>& destination,
                                              DiskEligibleTest eligible) {
  DiskSelectionPair out;
  std::optional<std::size_t> s, d;
  if (source) {
    s = disk_find_by_selection_hint(disks, *source, true, eligible);
    if (!s) out.changed = true;
  }
  if (destination) {
    d = disk_find_by_selection_hint(disks, *destination, true, eligible);
    if (!d) out.changed = true;
  }
  if (s && d && *s == *d) {
    out.changed = true;
    return out;
  }
  out.source = s;
  out.destination = d;
  return out;
}

}  // namespace morva::page_parts
