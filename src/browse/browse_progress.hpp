// The progress record of one browser request: the latest ExtractionProgress
// (or the pair a disk change reports), written by the worker and read by the
// window once per frame under a poisoning lock. A poisoned lock counts as no
// progress; a store into it is skipped.
#pragma once

#include <memory>
#include <optional>

#include "browse/extraction.hpp"
#include "core/poison_lock.hpp"

namespace morva::browse {

using BrowseProgress = PoisonLock<std::optional<ExtractionProgress>>;

inline void browse_progress_store(BrowseProgress& record, const ExtractionProgress& report) {
  if (auto guard = record.lock_unpoisoned()) **guard = report;
}

inline std::optional<ExtractionProgress> browse_progress_read(BrowseProgress& record) {
  if (auto guard = record.lock_unpoisoned()) return **guard;
  return std::nullopt;
}

// A sink that stores every report into `record`.
inline ExtractionProgressSink browse_progress_sink(BrowseProgress& record) {
  return [&record](const ExtractionProgress& report) { browse_progress_store(record, report); };
}

}  // namespace morva::browse
