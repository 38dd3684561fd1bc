#include <filesystem>

#include "core/sha256.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/resumable_image.hpp"
#include "ssh_jobs/ssh_image_job.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
namespace fs = std::filesystem;

namespace {

// The ".incomplete" image of an image job, deleted only when the journal's
// bound identity names this very output and file.
Status image_discard(const transfer::ImageDestination& destination, const TransferJournal& journal) {
  const fs::path resolved = MORVA_TRY(transfer::image_output_path_resolve(destination.output_path));
  const fs::path target = image_job_target(resolved, destination.replacement_plan);
  // The identity the resumable image binds begins with the digest of the very
  // path it wrote; another output's identity never matches.
  const std::string bound_prefix =
      std::string(kResumableIdentityPrefix) + "path=" + sha256_hex_of_text(target.string()) + "|";
  if (!journal.destination_identity.starts_with(bound_prefix))
    return fail(ErrorKind::InvalidData, "image journal does not identify this output");
  const ResumableIdentityParts parts = MORVA_TRY(resumable_identity_split(journal.destination_identity));
  const fs::path incomplete = path_append_suffix_resumable(target, ".incomplete");
  const std::string identity = MORVA_TRY(incomplete_image_identity(incomplete));
  if (identity != parts.out) return fail(ErrorKind::InvalidData, "partial image identity changed; refusing discard");
  std::error_code ec;
  if (!fs::remove(incomplete, ec) || ec)
    return fail(Error::from_errno(ec ? ec.value() : ENOENT, "could not delete the partial image"));
  if (destination.replacement_plan) MORVA_CHECK(replacement_staging_cleanup(*destination.replacement_plan));
  return {};
}

}  // namespace

Status ssh_job_discard(const fs::path& executable_folder, std::string_view id) {
  const transfer::SshJobConfig config = MORVA_TRY(transfer::ssh_job_config_load(executable_folder, id));
  const fs::path root = MORVA_TRY(transfer::transfer_state_root_resolve(executable_folder));
  const TransferJournal journal = MORVA_TRY(transfer::transfer_journal_load(root, id));
  const std::string fingerprint = MORVA_TRY(transfer::job_settings_fingerprint(config));
  if (fingerprint != journal.settings_fingerprint)
    return fail(ErrorKind::InvalidInput, "job config does not match its checkpoint");
  if (auto* image = std::get_if<transfer::ImageDestination>(&config.destination))
    MORVA_CHECK(image_discard(*image, journal));
  return transfer::transfer_state_remove(executable_folder, id);
}

}  // namespace morva::ssh_jobs
