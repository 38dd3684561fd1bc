// The drawing of the saved transfers: the tab row, the entries, the pending
// list and the removal window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ssh_page/saved_transfers.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

enum class EntryAction { None, Resume, Remove, Discard };

// "Pending transfers (n)" and, while the list is shown, "New transfer".
void ssh_pending_tabs(SshPage& page, ui::Language language, bool busy);
// One entry: identifier, age, endpoint and destination, journal activity, the
// session-only secret of its sign-in (for a resumable entry), its error;
// Resume, Discard… and Remove state….
EntryAction saved_transfer_entry_body(const SavedTransferEntryRow& row, SshPage& page, ui::Language language,
                                      std::size_t index);
// The first 100 entries, each in its frame; a Remove click opens the removal
// window, a Discard click the discard window. Returns the id whose Resume was
// clicked.
std::optional<std::string> ssh_saved_transfer_rows(SshPage& page, ui::Language language, float width);
// The right column of the pending list: refresh, error, entries, the count
// line. Returns the id whose Resume was clicked.
std::optional<std::string> ssh_pending_list_ui(SshPage& page, ui::Language language, float width);
// "Remove saved transfer state?": the note and its two buttons.
void ssh_remove_state_body(SshPage& page, ui::Language language);
void ssh_remove_state_buttons(SshPage& page, ui::Language language);
void ssh_remove_state_window_ui(SshPage& page, ui::Language language);
// "Discard saved transfer?": what a discard removes, "Discard" and "Cancel".
void ssh_discard_window_ui(SshPage& page, ui::Language language);
// "Delete leftover file?": the ".incomplete" a new capture refused, "Delete"
// and "Keep".
void ssh_leftover_window_ui(SshPage& page, ui::Language language);

}  // namespace morva::ssh_page
