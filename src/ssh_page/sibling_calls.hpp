// Entry points of the page's start, destination and hand-off code that the
// frame, the transfer view and the action row call. Their own headers and
// definitions belong to those parts; sibling_stubs.cpp holds weak stand-ins
// that keep this branch linkable until they arrive.
#pragma once

#include <optional>
#include <string>

#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;

// Starts a new transfer (no id) or resumes the saved one.
void ssh_transfer_start(SshPage& page, const std::optional<std::string>& resume_id);
// "Cancel and discard", drawn beside "Cancel and keep checkpoint".
void ssh_cancel_discard_button(SshPage& page, ui::Language language);
// The administrator hand-off of a disk transfer refused for lack of rights,
// and whether it was already requested.
void ssh_elevation_request_start(SshPage& page);
bool ssh_elevated_retry_requested(const SshPage& page);
// What "Back · Setup" clears, and what "New transfer" clears besides.
void ssh_page_back_to_setup(SshPage& page);
void ssh_page_new_transfer(SshPage& page);

}  // namespace morva::ssh_page
