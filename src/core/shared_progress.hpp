// SharedProgress: bytes done and bytes total, written by a working thread and
// read by another (the window), under a poisoning lock. Both counts change at
// once; a poisoned lock makes an update a silent no-op.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/poison_lock.hpp"

namespace morva {

struct ProgressCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ProgressCounts&) const = default;
};

struct SharedProgress {
  PoisonLock<std::optional<ProgressCounts>> counts;
};

// Stores both counts; skipped when the lock is poisoned.
void shared_progress_set(SharedProgress& progress, std::uint64_t done, std::uint64_t total);

// The last counts stored; nothing before the first update or when the lock is
// poisoned.
std::optional<ProgressCounts> shared_progress_get(SharedProgress& progress);

}  // namespace morva
