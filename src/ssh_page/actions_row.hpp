// The row under the SSH page on the Progress step: "Back · Setup", "New
// transfer" and, when a checkpoint was kept, "Pending transfers · Resume".
// The shell draws it only while nothing runs.
#pragma once

#include <optional>
#include <string>

#include "ssh_page/ssh_page.hpp"
#include "ui/operation_kind.hpp"

namespace morva::ssh_page {

// "Back · Setup": leaves the transfer view for the setup, keeping the notice,
// the last transfer's flags and the session.
void ssh_transfer_actions_back(SshPage& page, ui::WizardStep& step);
// "New transfer": leaves the transfer view for the operation choice, dropping
// the snapshot, the notice, the elevation offer and the shell's message text.
void ssh_transfer_actions_new(SshPage& page, ui::WizardStep& step, std::optional<std::string>& message);

// "Pending transfers · Resume", offered while the last transfer's kept
// checkpoint is known: the setup with the pending list, where its entry's
// Resume continues it.
bool ssh_transfer_actions_pending_offered(const SshPage& page);
void ssh_transfer_actions_pending(SshPage& page, ui::WizardStep& step);

// Draws the buttons.
void ssh_transfer_actions_row(ui::Language language, ui::WizardStep& step, SshPage& page,
                              std::optional<std::string>& message);

}  // namespace morva::ssh_page
