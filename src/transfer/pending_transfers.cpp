#include "transfer/pending_transfers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/utf8.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_dir.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::transfer {
namespace fs = std::filesystem;
namespace {

class DirectoryListing {
 public:
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  ~DirectoryListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

std::optional<std::uint64_t> journal_modified(int root_fd, const std::string& name) {
  struct stat st {};
  const std::string journal = name + "/" + std::string(kResumeJournalFile);
  if (::fstatat(root_fd, journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

bool entry_is_real_directory(int root_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(root_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// One row; an error only when the whole scan must end.
Result<PendingTransfer> pending_row(const fs::path& executable_folder, const fs::path& root, int root_fd,
                                    const dirent& entry) {
  const std::string raw = entry.d_name;
  PendingTransfer row;
  row.name = utf8_lossy(raw);
  row.modified = journal_modified(root_fd, raw);
  if (!entry_is_real_directory(root_fd, entry)) {
    row.problem = "transfer entry is not a safe directory";
    return row;
  }
  if (!transfer_id_check(raw)) {
    row.problem = "transfer directory name is invalid";
    return row;
  }
  auto journal = transfer_journal_load(root, raw);
  if (!journal) {
    if (journal.error().kind() != ErrorKind::NotFound) {
      row.problem = journal.error().message();
      return row;
    }
    // Stopped before its first checkpoint: the job file, when there is one,
    // still says what the transfer wrote to.
    row.problem = std::string(kNoCheckpointProblem);
    if (auto config = ssh_job_config_load(executable_folder, raw); config && config->id == raw)
      row.config = *std::move(config);
    return row;
  }
  row.journal = *std::move(journal);
  auto config = ssh_job_config_load(executable_folder, raw);
  if (!config) {
    row.problem = config.error().kind() == ErrorKind::NotFound ? std::string(kNoJobFileProblem)
                                                                : config.error().message();
    return row;
  }
  if (config->id == raw) {
    const std::string fingerprint = MORVA_TRY(job_settings_fingerprint(*config));
    if (fingerprint == row.journal->settings_fingerprint) {
      row.config = *std::move(config);
      return row;
    }
  }
  row.problem = "job config does not match its checkpoint";
  return row;
}

}  // namespace

Result<std::vector<PendingTransfer>> pending_transfers_list(const fs::path& executable_folder) {
  MORVA_CHECK(transfer_state_open(executable_folder));
  const fs::path root = executable_folder / "work" / "transfers";
  MORVA_CHECK(ssh_job_path_check(root));
  DirectoryListing listing(::opendir(root.c_str()));
  if (listing.get() == nullptr) return fail_errno(errno);
  const int root_fd = ::dirfd(listing.get());
  std::vector<PendingTransfer> rows;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail_errno(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (rows.size() >= kPendingTransfersMax) return fail(ErrorKind::InvalidInput, "too many pending SSH jobs");
    rows.push_back(MORVA_TRY(pending_row(executable_folder, root, root_fd, *entry)));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PendingTransfer& a, const PendingTransfer& b) { return a.name < b.name; });
  return rows;
}

void pending_transfers_scan(const fs::path& executable_folder, std::shared_ptr<const std::atomic<bool>> cancel,
                            Sender<SavedTransfersResult> sender) {
  if (cancel && cancel->load()) return;
  sender.send(SavedTransfersResult{pending_transfers_list(executable_folder)});
}

void transfer_state_remove_worker(const fs::path& executable_folder, std::string id, std::string id_for_result,
                                  std::shared_ptr<const std::atomic<bool>> cancel,
                                  Sender<TransferRemoveResult> sender) {
  auto remove = [&]() -> Status {
    if (cancel && cancel->load()) return fail(ErrorKind::Interrupted, "cancelled");
    MORVA_CHECK(transfer_state_open(executable_folder));
    return transfer_state_remove(executable_folder, id);
  };
  Status outcome = remove();
  sender.send(TransferRemoveResult{std::move(id_for_result), std::move(outcome)});
}

}  // namespace morva::transfer
