/*
 * Compares a journal's recorded facts with those of the current job, and builds a one-line text
 * for the remote disk from the job's configuration; neither function keeps state or changes its
 * arguments.
 */
#include "ssh_jobs/ssh_job_step.hpp"

namespace morva::ssh_jobs {

Status transfer_journal_identity_check(const imaging::TransferJournal& journal, imaging::TransferKind kind,
                                       std::string_view source_identity, std::string_view destination_identity,
                                       std::string_view host_key_fingerprint, std::string_view settings_fingerprint,
                                       std::uint64_t total_source_bytes) {
  // All six facts must match exactly: a journal total of 1000 bytes against 1001 is refused just
  // like another host key, and the one shared error does not tell which differed.
  const bool same =
      journal.kind == kind && journal.source_identity == source_identity &&
      journal.destination_identity == destination_identity && journal.host_key_fingerprint == host_key_fingerprint &&
      journal.settings_fingerprint == settings_fingerprint && journal.total_source_bytes == total_source_bytes;
  if (!same) return fail(ErrorKind::InvalidInput, "SSH transfer settings or endpoint identity changed");
  return {};
}

std::string remote_source_description(const transfer::SshJobConfig& config) {
  return config.endpoint.host + ":" + std::to_string(config.endpoint.port) + " " + config.source.path;
}

}  // namespace morva::ssh_jobs
