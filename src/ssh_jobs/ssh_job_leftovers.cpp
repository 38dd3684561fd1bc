/*
 * Decides whether a leftover ".incomplete" image may be reported as ownerless or deleted. Both
 * entry points first read what now stands at the name, then search the saved transfers for one
 * that still uses it. The refusal carries the path and entry identity it saw, and the deletion
 * takes that payload back and checks both facts again, because time passes while the user decides.
 * The two identities are not interchangeable: the file identity is matched against journals, the
 * entry identity detects a change since the refusal.
 */
#include "ssh_jobs/ssh_job_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/sha256.hpp"
#include "imaging/image_set_replace_fs.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "platform/file_handle.hpp"
#include "ssh_jobs/ssh_image_job.hpp"
#include "transfer/pending_transfers.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_dir.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::ssh_jobs {
namespace fs = std::filesystem;

namespace {

Result<std::vector<std::string>> transfer_ids(const fs::path& root) {
  std::vector<std::string> ids;
  // Names that are not valid transfer identifiers are skipped, so other entries in the state
  // folder are not treated as transfers.
  for (std::string& name : MORVA_TRY(imaging::folder_entry_names(root, transfer::kPendingTransfersMax)))
    if (transfer::transfer_id_is_valid(name)) ids.push_back(std::move(name));
  return ids;
}

// Whether the saved transfer `id` writes "<target>.incomplete" as the file
// with `identity`.
bool transfer_uses(const fs::path& executable_folder, const fs::path& root, const std::string& id,
                   const fs::path& target, std::string_view identity) {
  // A readable journal settles the question alone, and the job file is consulted just when no
  // journal exists. The path digest must match before the file part is compared, so a journal
  // bound to another output is ruled out first.
  if (auto journal = transfer::transfer_journal_load(root, id)) {
    const std::string prefix =
        std::string(imaging::kResumableIdentityPrefix) + "path=" + sha256_hex_of_text(target.string()) + "|";
    if (!journal->destination_identity.starts_with(prefix)) return false;
    auto parts = imaging::resumable_identity_split(journal->destination_identity);
    return parts && parts->out == identity;
  } else if (journal.error().kind() != ErrorKind::NotFound) {
    return false;
  }
  // Before its first checkpoint a transfer is known by its job file alone.
  auto config = transfer::ssh_job_config_load(executable_folder, id);
  if (!config) return false;
  const auto* image = std::get_if<transfer::ImageDestination>(&config->destination);
  if (image == nullptr) return false;
  auto resolved = transfer::image_output_path_resolve(image->output_path);
  // With a replacement plan the job writes to its staging image, so the comparison uses that path
  // and not the configured output.
  return resolved && image_job_target(*resolved, image->replacement_plan) == target;
}

// The file at the name: its file identity (what a journal binds) and its
// entry identity (which also changes with its size or last write), or none.
struct LeftoverFound {
  std::string file;
  std::string entry;
};

Result<std::optional<LeftoverFound>> leftover_found(const fs::path& incomplete) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this name reaches the regular-file test
  // below and is refused, whatever it points to.
  if (::lstat(incomplete.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<LeftoverFound>{};
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::AlreadyExists,
                incomplete.string() + " exists and is not a regular file; move it away to start again");
  std::string file = MORVA_TRY(imaging::incomplete_image_identity(incomplete));
  auto entry = MORVA_TRY(imaging::image_set_entry_identity(incomplete));
  // The file can vanish between the lstat and this lookup; that counts as a free name, not as an
  // error.
  if (!entry) return std::optional<LeftoverFound>{};
  return std::optional<LeftoverFound>(LeftoverFound{std::move(file), std::move(*entry)});
}

}  // namespace

Result<std::optional<std::string>> saved_transfer_using(const fs::path& executable_folder, const fs::path& target,
                                                        std::string_view identity, std::string_view own_id) {
  const fs::path root = MORVA_TRY(transfer::transfer_state_root_resolve(executable_folder));
  for (const std::string& id : MORVA_TRY(transfer_ids(root))) {
    // A job that already has saved state must not be refused because of its own partial image.
    if (id == own_id) continue;
    if (transfer_uses(executable_folder, root, id, target, identity)) return std::optional<std::string>(id);
  }
  return std::optional<std::string>{};
}

Status leftover_incomplete_refuse(const fs::path& executable_folder, const fs::path& target, std::string_view own_id) {
  const fs::path incomplete = imaging::path_append_suffix_resumable(target, ".incomplete");
  const auto found = MORVA_TRY(leftover_found(incomplete));
  if (!found) return {};
  if (auto user = MORVA_TRY(saved_transfer_using(executable_folder, target, found->file, own_id)))
    return fail(ErrorKind::AlreadyExists, incomplete.string() + " belongs to saved transfer " + *user +
                                              "; resume or discard that transfer under Pending transfers");
  return fail(Error::with_payload(ErrorKind::AlreadyExists, imaging::LeftoverIncompleteImage{incomplete, found->entry},
                                  incomplete.string() +
                                      " is left from an interrupted transfer that has no saved state; delete " +
                                      incomplete.filename().string() + " to start again"));
}

Status leftover_incomplete_delete(const fs::path& executable_folder, const imaging::LeftoverIncompleteImage& leftover) {
  const auto found = MORVA_TRY(leftover_found(leftover.path));
  if (!found) return {};
  // The entry identity is compared here because the file identity stays the same when data is
  // appended to the file, and such a file is no longer the one the user agreed to delete.
  if (found->entry != leftover.identity)
    return fail(ErrorKind::InvalidData, leftover.path.string() + " changed since it was found; it was not deleted");
  fs::path target = leftover.path;
  // Drops just the last extension: "disk.img.incomplete" becomes "disk.img", the target whose
  // digest a journal holds.
  target.replace_extension();
  if (auto user = MORVA_TRY(saved_transfer_using(executable_folder, target, found->file, "")))
    return fail(ErrorKind::AlreadyExists, leftover.path.string() + " belongs to saved transfer " + *user +
                                              "; it was not deleted");
  if (::unlink(leftover.path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // A bare file name has an empty parent path, so the current folder is synced instead. The sync
  // makes the removal itself durable.
  fs::path folder = leftover.path.parent_path();
  return platform::folder_sync(folder.empty() ? fs::path(".") : folder);
}

}  // namespace morva::ssh_jobs
