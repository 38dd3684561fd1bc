#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/sha256.hpp"
#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/local_output_leftovers.hpp"
#include "imaging/resumable_image.hpp"
#include "imaging/resumable_publish.hpp"
#include "platform/file_handle.hpp"
#include "ssh_jobs/ssh_image_job.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "transfer/transfer_dir_lock.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::ssh_jobs {
namespace fs = std::filesystem;

namespace {

template <typename T>
Result<std::optional<T>> unless_missing(Result<T> loaded) {
  if (loaded) return std::optional<T>(std::move(*loaded));
  if (loaded.error().kind() == ErrorKind::NotFound) return std::optional<T>{};
  return fail(std::move(loaded).error());
}

bool journal_bound(const std::optional<imaging::TransferJournal>& journal) {
  return journal && journal->destination_identity.starts_with(imaging::kResumableIdentityPrefix);
}

Status name_remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  fs::path folder = path.parent_path();
  return platform::folder_sync(folder.empty() ? fs::path(".") : folder);
}

// The ".incomplete" of `target`, deleted only when it is provably this job's:
// the file the journal's bound identity names, or, before the first
// checkpoint bound one, the empty file the job had just created. A missing
// file is nothing to delete (the image was published, or the file is gone).
Status incomplete_discard(const fs::path& target, const std::optional<imaging::TransferJournal>& journal) {
  const fs::path incomplete = imaging::path_append_suffix_resumable(target, ".incomplete");
  if (journal_bound(journal)) {
    // The identity the resumable image binds begins with the digest of the
    // very path it wrote; another output's identity never matches.
    const std::string bound_prefix =
        std::string(imaging::kResumableIdentityPrefix) + "path=" + sha256_hex_of_text(target.string()) + "|";
    if (!journal->destination_identity.starts_with(bound_prefix))
      return fail(ErrorKind::InvalidData, "image journal does not identify this output");
    const imaging::ResumableIdentityParts parts =
        MORVA_TRY(imaging::resumable_identity_split(journal->destination_identity));
    struct stat st {};
    if (::lstat(incomplete.c_str(), &st) != 0 && errno == ENOENT) return {};
    const std::string identity = MORVA_TRY(imaging::incomplete_image_identity(incomplete));
    if (identity != parts.out)
      return fail(ErrorKind::InvalidData, "partial image identity changed; refusing discard: " + incomplete.string() +
                                              " is not the file this transfer wrote; move it away, then discard "
                                              "again");
    return name_remove(incomplete);
  }
  struct stat st {};
  if (::lstat(incomplete.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != 0)
    return fail(ErrorKind::InvalidData, incomplete.string() +
                                            " holds data this transfer cannot prove it wrote; delete it by hand if "
                                            "you do not need it, then discard again");
  return name_remove(incomplete);
}

// Both folders of the plan are gone already (removed by hand): nothing of the
// replacement is left to clean.
bool plan_folders_gone(const imaging::ReplacementPlan& plan) {
  struct stat st {};
  return ::lstat(plan.stage_dir.c_str(), &st) != 0 && errno == ENOENT && ::lstat(plan.backup_dir.c_str(), &st) != 0 &&
         errno == ENOENT;
}

// Everything an image job left beside its output or in its staging. A
// replacement found committed has put the new set in place, which a discard
// keeps (only what the commit left in its staging goes); a commit stopped
// half-way is rolled back by the staging cleanup.
Status image_discard(const transfer::ImageDestination& destination,
                     const std::optional<imaging::TransferJournal>& journal) {
  const fs::path resolved = MORVA_TRY(transfer::image_output_path_resolve(destination.output_path));
  const fs::path target = image_job_target(resolved, destination.replacement_plan);
  if (const auto& plan = destination.replacement_plan) {
    const auto record =
        MORVA_TRY(imaging::replacement_transaction_parse(plan->backup_dir / imaging::kReplacementTransactionFile));
    if (record && record->state == "COMMITTED" && record->image == plan->consent.image) {
      if (journal_bound(journal)) MORVA_CHECK(committed_image_check(*plan, *journal));
      MORVA_TRY(imaging::image_replacement_commit(*plan));
      return {};
    }
  }
  MORVA_CHECK(incomplete_discard(target, journal));
  MORVA_CHECK(imaging::publication_temporaries_remove(target, true));
  if (const auto& plan = destination.replacement_plan; plan && !plan_folders_gone(*plan))
    MORVA_CHECK(imaging::replacement_staging_cleanup(*plan));
  return {};
}

// A saved image transfer without its job file (left by an earlier version of
// the program): its journal names the output it wrote; one that wrote into a
// replacement's staging cannot be told from it.
Status journal_only_image_discard(const imaging::TransferJournal& journal) {
  if (!journal_bound(journal)) return {};
  const fs::path output(journal.destination_description);
  const std::string prefix =
      std::string(imaging::kResumableIdentityPrefix) + "path=" + sha256_hex_of_text(output.string()) + "|";
  if (!journal.destination_identity.starts_with(prefix))
    return fail(ErrorKind::InvalidData,
                "saved transfer " + journal.id +
                    " has no job.json, and the image it wrote is not " + output.string() +
                    " (it wrote into a replacement's staging folder beside it); delete that folder by hand, then "
                    "use Remove state");
  MORVA_CHECK(incomplete_discard(output, journal));
  return imaging::publication_temporaries_remove(output, true);
}

// The job file a job was killed while writing: its temporary in the transfer
// folder (written whole before it is published) when it reads as this job's
// configuration, else nothing.
std::optional<transfer::SshJobConfig> job_file_temporary_load(const fs::path& executable_folder,
                                                              std::string_view id) {
  const fs::path folder = transfer::transfer_folder_path(executable_folder, id);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto parsed = imaging::local_temporary_name_parse(entry.path().filename().string());
    if (!parsed || parsed->name != transfer::kJobConfigFile) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > transfer::kJobConfigMaxBytes)
      continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const platform::FileHandle file(fd);
    auto bytes = platform::file_read_to_end_limited(file, transfer::kJobConfigMaxBytes, transfer::kJobConfigMaxBytes);
    if (!bytes) continue;
    auto config = transfer::ssh_job_config_parse(*bytes);
    if (config && config->id == id && transfer::ssh_job_config_validate(*config)) return *config;
  }
  return std::nullopt;
}

}  // namespace

Status ssh_job_discard(const fs::path& executable_folder, std::string_view id) {
  // A running job holds its claim (a runner discarding its own job shares it).
  const transfer::TransferDirLock claim = MORVA_TRY(transfer::transfer_dir_lock(id));
  auto config = MORVA_TRY(unless_missing(transfer::ssh_job_config_load(executable_folder, id)));
  if (!config) config = job_file_temporary_load(executable_folder, id);
  const fs::path root = MORVA_TRY(transfer::transfer_state_root_resolve(executable_folder));
  const auto journal = MORVA_TRY(unless_missing(transfer::transfer_journal_load(root, id)));
  if (config && journal) {
    const std::string fingerprint = MORVA_TRY(transfer::job_settings_fingerprint(*config));
    if (fingerprint != journal->settings_fingerprint)
      return fail(ErrorKind::InvalidInput, "job config does not match its checkpoint");
  }
  if (config) {
    if (auto* image = std::get_if<transfer::ImageDestination>(&config->destination))
      MORVA_CHECK(image_discard(*image, journal));
  } else if (journal && journal->kind == imaging::TransferKind::image) {
    MORVA_CHECK(journal_only_image_discard(*journal));
  }
  return transfer::transfer_state_remove(executable_folder, id);
}

}  // namespace morva::ssh_jobs
