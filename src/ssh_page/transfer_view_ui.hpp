// The transfer view and the pieces the new-transfer setup shares with it.
#pragma once

#include <optional>
#include <string>

#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

// A notice that starts with "Transfer stopped:".
bool ssh_notice_is_failure(const std::optional<std::string>& notice);
// The notice: a failure under the red "TRANSFER FAILED" banner, else a line.
void ssh_notice_ui(const SshPage& page, ui::Language language);
// "Cancel and keep checkpoint" with "Cancel and discard" while a transfer
// runs, "Cancel operation" for any other worker.
void ssh_transfer_cancel_buttons(SshPage& page, ui::Language language);
void ssh_transfer_view_ui(SshPage& page, ui::Language language, bool busy);

}  // namespace morva::ssh_page
