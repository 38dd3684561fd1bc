// The saved transfers as the SSH page lists them: the texts of one entry row
// built from a scanned `PendingTransfer`, the tab label, the line under a
// long list, the start of a saved state's removal or of a saved transfer's
// discard, and the deletion of a leftover ".incomplete" that a new capture
// refused.
//
// Not here: the drawing (saved_transfers_ui.cpp), the scan and its reply
// (ssh_page), the removal and the discard themselves (transfer/pending_transfers,
// ssh_jobs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "transfer/pending_transfers.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;
namespace reply {
struct SavedTransferDiscarded;
struct LeftoverIncompleteDeleted;
}  // namespace reply

// The list shows this many entries at most.
inline constexpr std::size_t kSavedTransfersShown = 100;

// What one entry of the list shows, every text already cut for layout.
struct SavedTransferEntryRow {
  std::string identifier;                       // the transfer id, at most 64 characters
  std::optional<std::string> second_line;       // the age of the last activity
  std::optional<std::string> endpoint;          // "{host}:{port} · {path}"
  std::optional<std::string> detail;            // the destination
  std::optional<std::string> journal_activity;  // "{phase} · {percent}% · …"
  std::optional<std::string> error;             // why the entry cannot be used
  bool resumable = false;
  bool password_auth = true;  // the saved job signs in with a password (else a key)
};

// "just now", "1 minute ago", "2 hours ago", "3 days ago".
std::string saved_transfer_age_text(std::uint64_t seconds);
// "{host}:{port} · {path}".
std::string saved_transfer_title(const transfer::SshJobConfig& config);
// The local disk's path, or "{output_path} ({format})".
std::string saved_transfer_destination_text(const transfer::SshJobConfig& config);
// "{phase} · {percent}% · {committed} / {total} bytes".
std::string saved_transfer_journal_line(const imaging::TransferJournal& journal);
// The row of one entry; `now_seconds` is the wall clock in seconds since 1970.
SavedTransferEntryRow saved_transfer_entry_row(const transfer::PendingTransfer& entry, std::uint64_t now_seconds);

// "Pending transfers (3)" / "Pendientes (3)".
std::string ssh_pending_tab_label(ui::Language language, std::size_t count);
// "Showing 100 of 150 saved transfers" when more than 100 exist, else none.
std::optional<std::string> saved_transfers_shown_line(ui::Language language, std::size_t count);

// After the scan that followed a transfer's failure or stop: the resumable
// saved transfer that transfer left, if any (the one it resumed, or for a new
// job the one saved since its start for the same source and destination).
void ssh_transfer_kept_resolve(SshPage& page);
// The line under the notice of a transfer that ended without success: what
// was kept and that Resume under Pending transfers continues it, or, for a
// stop, that nothing was saved. None before the scan answered, and for a
// failure that kept nothing.
std::optional<std::string> ssh_transfer_kept_line(const SshPage& page, ui::Language language);

// The removal window's note, naming the destination kind of the entry when
// its saved job is known.
std::string ssh_remove_state_note(const SshPage& page, ui::Language language);

// "Remove state" of the removal window: starts the removal of the saved state
// named by `pending_removal` in the empty worker slot (nothing starts while it
// is occupied or the executable folder is unknown, which becomes the notice),
// and always closes the window.
void ssh_remove_state_confirmed(SshPage& page);

// "Discard" of the discard window: discards the saved transfer named by
// `pending_discard` in the empty worker slot (what it left beside its output
// or in an image replacement's staging, then its saved state), and always
// closes the window.
void ssh_discard_confirmed(SshPage& page);

// "Delete" of the leftover window: deletes the ".incomplete" in
// `leftover_incomplete` in the empty worker slot, when it is still that file
// and still used by no saved transfer, and always closes the window.
void ssh_leftover_delete_confirmed(SshPage& page);

// The replies of the two: a notice, and a new scan of the saved transfers.
void saved_discard_apply(SshPage& page, const reply::SavedTransferDiscarded& reply);
void leftover_deleted_apply(SshPage& page, const reply::LeftoverIncompleteDeleted& reply);

}  // namespace morva::ssh_page
