// The saved transfers under the state root, listed for the SSH page so that
// the user can resume, discard or remove them, and the removal of one.
//
// Both are short workers started by the page on a thread of their own: each
// reads its cancel flag once, at the start, and sends exactly one result (the
// scan none at all when it was cancelled before it began). Problems of single
// entries become rows; only an unreadable root, more than 10,000 entries or a
// fingerprint that cannot be computed fail the whole scan. The scan changes
// nothing on disk except creating a missing state root.
//
// Linux backend: entry names are bytes; a name that is not UTF-8 shows its
// invalid sequences as U+FFFD; times come from st_mtim.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "imaging/transfer_journal_record.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::transfer {

inline constexpr std::size_t kPendingTransfersMax = 10000;

// The problems of a transfer interrupted before its state was complete; such
// a row is discarded (the discard proves what it may delete), never resumed.
inline constexpr std::string_view kNoCheckpointProblem =
    "this transfer stopped before its first checkpoint (no resume.json); Discard removes what it left";
inline constexpr std::string_view kNoJobFileProblem =
    "this transfer stopped before its job file was written (no job.json); Discard removes what it left";

// A row with a problem may carry the journal, and the configuration only when
// the journal is missing (to show what the transfer wrote to).
struct PendingTransfer {
  std::string name;
  // Last write of the entry's "resume.json", whole seconds since 1970; none
  // when it cannot be read, is a folder or link, or lies before 1970.
  std::optional<std::uint64_t> modified;
  std::optional<imaging::TransferJournal> journal;
  std::optional<SshJobConfig> config;
  std::optional<std::string> problem;  // none for a usable row

  bool usable() const { return journal && config && !problem; }
};

struct SavedTransfersResult {
  Result<std::vector<PendingTransfer>> rows;
};

struct TransferRemoveResult {
  std::string id;
  Status outcome;
};

// The scan's body: the rows sorted by the bytes of their names. Failures: the
// root's errors; "too many pending SSH jobs" (invalid input) for a 10,001st
// entry; a fingerprint error.
Result<std::vector<PendingTransfer>> pending_transfers_list(const std::filesystem::path& executable_folder);

void pending_transfers_scan(const std::filesystem::path& executable_folder,
                            std::shared_ptr<const std::atomic<bool>> cancel, Sender<SavedTransfersResult> sender);

// Deletes only the transfer's folder (never anything on a destination); a set
// cancel flag gives kind interrupted, "cancelled".
void transfer_state_remove_worker(const std::filesystem::path& executable_folder, std::string id,
                                  std::string id_for_result, std::shared_ptr<const std::atomic<bool>> cancel,
                                  Sender<TransferRemoveResult> sender);

}  // namespace morva::transfer
