// The texts and decisions of the local progress panel that need no drawing:
// phase titles, the status of each phase row, the one-line and exact progress
// figures, durations, the copy-extent line, the compression line, the choice
// of the shown sample and the translation of the local status message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "disk/partition_boundary_plan.hpp"
#include "imaging/job_progress.hpp"
#include "ui/language.hpp"
#include "ui/phase_status.hpp"

namespace morva::local_pages {

using ui::phase_status_colour;
using ui::phase_status_text;
using ui::PhaseStatus;
using ui::StatusColour;

std::string_view phase_title(ui::Language language, std::uint8_t phase);
// The title of "Exact progress details" (the phase title where none differs).
std::string_view phase_detail_title(ui::Language language, std::uint8_t phase);

// "--" for a negative, infinite or NaN value; else 42s, 3m 07s, 1h 05m.
std::string duration_text(double seconds);

double elapsed_seconds(JobElapsed elapsed);
// min(done, total) / total; for a total of 0, 1 when finished, else 0.
double sample_fraction(const JobSample& sample);
int sample_percent(const JobSample& sample);

std::string phase_detail_line(ui::Language language, const JobSample& sample, JobElapsed elapsed);
std::string exact_progress_text(ui::Language language, const JobSample& sample, JobElapsed elapsed);

struct CopyExtent {
  std::uint64_t bytes = 0;
  disk::BoundaryKind kind = disk::BoundaryKind::FullCapacity;
  disk::BoundaryFallback fallback = disk::BoundaryFallback::NoFallback;
};
std::string copy_extent_text(ui::Language language, const CopyExtent& extent);

// "Image compression: …" for source bytes D and image bytes S; none when a
// figure is zero.
std::optional<std::string> compression_line(ui::Language language, std::uint64_t source_bytes,
                                            std::uint64_t image_bytes);

// The sample the bar shows: the current phase's slot when it holds one, else
// the last slot in slot order (ImageWrite through Complete, then
// PrepareEndpoints through CommitReplacement) that does.
std::optional<std::pair<JobSample, JobElapsed>> shown_sample(const JobProgressState& state);

// One planned row of the progress panel.
struct PhaseRowPlan {
  bool enabled = true;
  std::uint8_t phase = 0;
  bool operator==(const PhaseRowPlan&) const = default;
};

enum class ControllerState : std::uint8_t { Idle, Running, AwaitingSkip, Completed, Cancelled, Failed };

struct PhaseRow {
  std::string title;
  PhaseStatus status = PhaseStatus::Pending;
  std::optional<std::string> detail;
};

std::vector<PhaseRow> phase_rows(ui::Language language, const std::vector<PhaseRowPlan>& plan,
                                 const std::vector<std::pair<JobSample, JobElapsed>>& history, ControllerState state);

// The local status message in the current language.
std::string local_status_display(ui::Language language, const std::string& message);

}  // namespace morva::local_pages
