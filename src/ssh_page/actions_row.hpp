// The row under the SSH page on the Progress step: "Back · Setup" and
// "New transfer". The shell draws it only while nothing runs.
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

// Draws the two buttons.
void ssh_transfer_actions_row(ui::Language language, ui::WizardStep& step, SshPage& page,
                              std::optional<std::string>& message);

}  // namespace morva::ssh_page
