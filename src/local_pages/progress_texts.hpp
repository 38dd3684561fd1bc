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

double elapsed_seconds(imaging::JobElapsed elapsed);
// min(done, total) / total; for a total of 0, 1 when finished, else 0.
double sample_fraction(const imaging::JobSample& sample);
int sample_percent(const imaging::JobSample& sample);

// Phases whose figures are bytes (image write, hash verify, image copy, hash
// recheck, image validation, disk write, read-back verify); the others count
// one step, reported as 0 or 1 of 1, and their texts show no byte figures.
bool phase_counts_bytes(std::uint8_t phase);

// "{title} · {percent}% · {done} / {total} · … · ETA …"; for a phase that
// counts steps only the title, the percent and the elapsed time.
std::string phase_detail_line(ui::Language language, const imaging::JobSample& sample, imaging::JobElapsed elapsed);
// The exact figures of "Exact progress details"; a finished phase adds that
// the final publication may still be pending only when `publication_pending`.
std::string exact_progress_text(ui::Language language, const imaging::JobSample& sample, imaging::JobElapsed elapsed,
                                bool publication_pending);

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
std::optional<std::pair<imaging::JobSample, imaging::JobElapsed>> shown_sample(const imaging::JobProgressState& state);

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
                                 const std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>>& history,
                                 ControllerState state);

// The job still runs and has a publication step ahead of it: an enabled
// publish or commit row (phases 2 and 3) without a finished history entry.
bool publication_pending(const std::vector<PhaseRowPlan>& plan,
                         const std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>>& history,
                         ControllerState state);

// What a finished job did in all: the bytes of its main byte-counting phase
// (the data it moved: image write, image copy or disk write, else the
// checks), the secondary count of that phase, and the time of all its phases.
struct JobTotals {
  std::optional<std::uint8_t> phase;  // none: no phase counted bytes
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> secondary;
  imaging::JobElapsed elapsed{0};
};
JobTotals job_totals(const imaging::JobProgressState& state);
// "Complete · {bytes} · Elapsed {time} · {mean} MiB/s", with the secondary
// count as the phase's detail line words it.
std::string job_totals_line(ui::Language language, const JobTotals& totals);

// The local status message in the current language.
std::string local_status_display(ui::Language language, const std::string& message);

}  // namespace morva::local_pages
