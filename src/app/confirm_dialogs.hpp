// The modal dialogs of the local operations that the central panel shows at
// the end of every frame: the confirmation of a pending request (with its
// summary content) and the restore-without-checksum question; the answers and
// what they start or withdraw.
#pragma once

#include <optional>
#include <string_view>

#include "app/app.hpp"

namespace morva::app {

void local_dialogs_ui(App& app);

// Makes a request pending (replacing an earlier one) and marks it unshown.
void pending_request_set(App& app, LocalJobRequest request);

// The answer to the confirmation of the pending request.
void confirmation_answer_apply(App& app, LocalJobRequest request, bool yes);

// Draws the summary content; writes the answer cell on a click.
void confirmation_summary_ui(std::string_view warning, const LocalJobRequest& request, Language language,
                             bool shown_before, std::optional<bool>& answer);
void confirmation_buttons_ui(Language language, bool shown_before, std::optional<bool>& answer);

void restore_checksum_question_ui(App& app);

bool escape_pressed();

}  // namespace morva::app
