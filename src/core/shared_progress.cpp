/*
 * Writes and reads the pair of counts under one lock hold, so a reader cannot see one count
 * without its partner.
 */
#include "core/shared_progress.hpp"

namespace morva {

void shared_progress_set(SharedProgress& progress, std::uint64_t done, std::uint64_t total) {
  if (auto guard = progress.counts.lock_unpoisoned()) **guard = ProgressCounts{done, total};
}

std::optional<ProgressCounts> shared_progress_get(SharedProgress& progress) {
  if (auto guard = progress.counts.lock_unpoisoned()) return **guard;
  return std::nullopt;
}

}  // namespace morva
