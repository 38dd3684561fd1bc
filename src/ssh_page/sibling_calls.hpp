// Entry points of the page's start, destination and hand-off code that the
// frame, the transfer view and the action row call. Their headers and
// definitions belong to those parts (transfer_start, start_card_ui,
// destination, elevation_handoff); sibling_stubs.cpp stands in for each group
// only while its part's header is absent from the tree, and then compiles to
// nothing.
#pragma once

#include <optional>
#include <string>

#include "core/connection_info.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;

// Start and job configuration.
void ssh_transfer_start(SshPage& page, const std::optional<std::string>& resume_id);
void ssh_page_back_to_setup(SshPage& page);
void ssh_page_new_transfer(SshPage& page);
void ssh_start_card_ui(SshPage& page, ui::Language language, bool busy);
void ssh_cancel_discard_button(SshPage& page, ui::Language language);
void ssh_confirm_transfer_window_ui(SshPage& page, ui::Language language);

// Destination, settings and the administrator hand-off.
void ssh_destination_card_ui(SshPage& page, ui::Language language, float width);
void ssh_advanced_settings_ui(SshPage& page, ui::Language language, const std::optional<ConnectionInfo>& source,
                              const std::optional<ConnectionInfo>& destination);
std::optional<ConnectionInfo> ssh_source_connection(const SshPage& page);
std::optional<ConnectionInfo> ssh_destination_connection(const SshPage& page);
void ssh_elevation_request_start(SshPage& page, ui::Language language);

// The elevated retry of the last refused disk transfer was already asked for.
bool ssh_elevated_retry_requested(const SshPage& page);

}  // namespace morva::ssh_page
