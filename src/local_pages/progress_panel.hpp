// The progress step of the local operations: the bar of the shown phase, the
// phase rows, the running job's buttons, the skip-verification question, the
// result of a finished job and the SHA-256 details.
#pragma once

#include <optional>
#include <string_view>

#include "elevation/elevation_setup.hpp"
#include "local_pages/local_pages.hpp"
#include "ui/phase_status.hpp"

namespace morva::local_pages {

using ui::phase_status_label;

void local_progress_panel(LocalPages& page, float width, std::string_view title, bool compact);
void progress_action_row(LocalPages& page);
void skip_verification_question_ui(LocalPages& page);
void sha256_details_ui(const std::optional<LocalJobOutcome>& outcome, ui::Language language,
                       const std::function<void(const std::string&)>& clipboard);
// The endpoint cards above the progress of a local disk job.
void endpoint_summary_ui(ui::Language language, const imaging::LocalJobRequest& request);

// The failed job as the elevated retry reads it (disk jobs only).
std::optional<elevation::FailedLocalJob> failed_local_job(const imaging::LocalJobRequest& request);

// "No file selected", or the escaped path cut to 55 characters.
std::string file_choice_label(ui::Language language, const std::optional<std::filesystem::path>& path);

}  // namespace morva::local_pages
