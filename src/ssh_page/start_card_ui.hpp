// The drawing of the SSH page's start: the "Start transfer" button with the
// setup panel's own first local inventory, "Cancel and discard", and the
// "Confirm transfer" window.
#pragma once

#include "ssh_page/ssh_page.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

// Starts the first local inventory when due, shows the saved-transfer scan's
// error, then "Start transfer" once discovery succeeded. `busy` disables it.
void ssh_start_card_ui(SshPage& page, ui::Language language, bool busy);
// "Cancel and discard", drawn only while a transfer runs.
void ssh_cancel_discard_button(SshPage& page, ui::Language language);
// "Confirm transfer" while the confirmation is requested.
void ssh_confirm_transfer_window_ui(SshPage& page, ui::Language language);

}  // namespace morva::ssh_page
