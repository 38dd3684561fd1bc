// The status of one phase row of a progress table (the local jobs' and the
// SSH transfers'): its word in both languages, its colour, and the row as
// drawn (icon, title and "· status" in the status colour).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/language.hpp"

namespace morva::ui {

enum class PhaseStatus : std::uint8_t {
  SkippedDirtyFilesystem = 0,
  NeedsAttention = 1,
  Pending = 2,
  InProgress = 3,
  Done = 4,
  Skipped = 5,
  Failed = 6,
  Cancelled = 7,
  NotRun = 8,
};

struct StatusColour {
  std::uint8_t r, g, b;
  bool operator==(const StatusColour&) const = default;
};

std::string_view phase_status_text(Language language, PhaseStatus status);
StatusColour phase_status_colour(PhaseStatus status);

// One row: the status icon, `title` and "· {status}", recorded under `id` as
// a "phase-row" with the text "{title} · {status}"; `detail` is its hover text.
void phase_status_label(Language language, std::string_view title, PhaseStatus status,
                        const std::optional<std::string>& detail, const std::string& id);

}  // namespace morva::ui
