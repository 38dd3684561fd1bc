// The re-selection of a chosen disk after the inventory list is replaced (by a
// refresh or across an elevated restart): the matching rules of a selection
// hint and the re-selection of a source and destination pair. Pure functions
// of the disk records; the eligibility test of a destination asks the
// destination lock whether it is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk/local_disk.hpp"
#include "elevation/disk_selection_hint.hpp"

namespace morva::page_parts {

// The hint record and its construction belong to the hand-off that carries it.
using elevation::disk_selection_hint_from_disk;
using elevation::DiskSelectionHint;
using elevation::kHintUnknownCode;

// Eligibility of a destination: the English protection text says eligible
// (which includes the destination-lock busy test). Replaceable for tests.
using DiskEligibleTest = bool (*)(const disk::LocalDisk&);
bool disk_eligible_as_destination(const disk::LocalDisk& disk);

bool disk_matches_selection_hint(const DiskSelectionHint& hint, bool require_eligible, const disk::LocalDisk& disk,
                                 DiskEligibleTest eligible = disk_eligible_as_destination);

std::optional<std::size_t> disk_find_by_selection_hint(const std::vector<disk::LocalDisk>& disks,
                                                       const DiskSelectionHint& hint, bool require_eligible,
                                                       DiskEligibleTest eligible = disk_eligible_as_destination);

struct DiskSelectionPair {
  std::optional<std::size_t> source;
  std::optional<std::size_t> destination;
  bool changed = false;
  bool operator==(const DiskSelectionPair&) const = default;
};

// Both look-ups require eligibility; a pair that resolves to one disk selects
// neither.
DiskSelectionPair disk_selection_pair_resolve(const std::vector<disk::LocalDisk>& disks,
                                              const std::optional<DiskSelectionHint>& source,
                                              const std::optional<DiskSelectionHint>& destination,
                                              DiskEligibleTest eligible = disk_eligible_as_destination);

}  // namespace morva::page_parts
