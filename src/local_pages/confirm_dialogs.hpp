// The modal dialogs of the local operations that the central panel shows at
// the end of every frame: the confirmation of a pending request (with its
// summary content) and the restore-without-checksum question; the answers and
// what they start or withdraw.
#pragma once

#include <optional>
#include <string_view>

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

void local_dialogs_ui(LocalPages& page);

// Makes a request pending (replacing an earlier one) and marks it unshown.
void pending_request_set(LocalPages& page, imaging::LocalJobRequest request);

// The answer to the confirmation of the pending request.
void confirmation_answer_apply(LocalPages& page, imaging::LocalJobRequest request, bool yes);

// Draws the summary content; writes the answer cell on a click.
void confirmation_summary_ui(std::string_view warning, const imaging::LocalJobRequest& request, ui::Language language,
                             bool shown_before, std::optional<bool>& answer);
void confirmation_buttons_ui(ui::Language language, bool shown_before, std::optional<bool>& answer);

void restore_checksum_question_ui(LocalPages& page);

bool escape_pressed();

}  // namespace morva::local_pages
