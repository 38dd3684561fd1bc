// What the preflight hands to a destination step, and the journal identity
// check both destinations run on resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "imaging/transfer_journal_record.hpp"
#include "ssh_jobs/ssh_job_progress.hpp"
#include "ssh_jobs/ssh_job_types.hpp"
#include "transfer/ssh_job_config.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::ssh_jobs {

struct DestinationStepInputs {
  transfer::TransferStateLocation state;
  transfer::SshJobConfig config;
  std::optional<imaging::TransferJournal> journal;  // present exactly on resume
  JobSourceParts source;
  std::string host_key_fingerprint;
  std::string source_identity;
  std::string settings_fingerprint;
  std::uint64_t block_bytes = 0;
  JobCancelFlag cancel;
  SshProgressHandle progress;
  std::optional<StageSender> stages;
};

// Nothing when the journal's kind, identities, host key, settings
// fingerprint and total equal the given ones; else "SSH transfer settings or
// endpoint identity changed" (invalid input).
Status transfer_journal_identity_check(const imaging::TransferJournal& journal, imaging::TransferKind kind,
                                       std::string_view source_identity, std::string_view destination_identity,
                                       std::string_view host_key_fingerprint, std::string_view settings_fingerprint,
                                       std::uint64_t total_source_bytes);

// "<host>:<port> <remote path>".
std::string remote_source_description(const transfer::SshJobConfig& config);

}  // namespace morva::ssh_jobs
