// The SSH transfer job runner: the body of a "morva-ssh-transfer" thread that
// runs one job, new or resumed, and sends exactly one result to the page.
//
// Order: keep the system awake; open the transfer state; make sure a helper
// file exists; clone the session handle with the job's cancel flag; create
// the job (a new identifier) or prove the saved one (its journal, job file
// and connected endpoint); run the preflight (progress reset, session match,
// open the remote disk, geometry, host key, source identity, block size,
// settings fingerprint) and hand over to the disk or image step. A failed job
// with the discard flag set is discarded instead of reported.
//
// The transfer's claim (transfer_dir_lock) is held from the moment the
// identifier is known until the result is sent, the discard included, so a
// second runner on the same transfer ends with "transfer is already running"
// and touches nothing.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"
#include "ssh/ssh_session.hpp"
#include "ssh_jobs/ssh_job_step.hpp"

namespace morva::ssh_jobs {

struct SshJobTransferResult {
  Result<SshJobOutcome> outcome;
};
struct SshJobDiscardResult {
  Status outcome;
};
using SshJobResult = std::variant<SshJobTransferResult, SshJobDiscardResult>;

// The parts of the world the runner reaches; the defaults are the real ones,
// tests replace some with fakes.
struct SshJobServices {
  std::function<Result<std::filesystem::path>(const std::filesystem::path& executable_folder)> helper_materialize;
  // The preflight's session match: a connection is held and it matches the
  // endpoint.
  std::function<Status(const ssh::SshSession&, const ssh::SshEndpointConfig& expected,
                       const transfer::SshJobConfig& config)>
      session_check;
  // Opens the job's remote disk through the session clone.
  std::function<Result<std::unique_ptr<JobRemoteSource>>(const ssh::SshSession&, const transfer::SshJobConfig&)>
      source_open;
  std::function<Result<std::vector<disk::LocalDisk>>()> disk_inventory;
  const disk::DiskSystem* disk_system = nullptr;
};

SshJobServices ssh_job_services_default();

struct SshJobRequest {
  transfer::SshJobConfig config;
  std::optional<StageSender> stage_events;
  std::filesystem::path executable_folder;
  std::optional<std::string> resume_id;
  std::optional<ssh::SshEndpointConfig> connected_endpoint;
  ssh::SshSession session;
  std::shared_ptr<std::atomic<bool>> discard;
  std::optional<Sender<SshJobResult>> results;
  JobCancelFlag cancel;
  std::shared_ptr<SshTransferProgress> progress;
  SshJobServices services = ssh_job_services_default();
};

void ssh_job_runner_main(SshJobRequest request);

struct PreflightInputs {
  transfer::TransferStateLocation state;
  transfer::SshJobConfig config;
  std::optional<imaging::TransferJournal> journal;
  ssh::SshSession session;
  std::optional<ssh::SshEndpointConfig> connected_endpoint;
  JobCancelFlag cancel;
  std::shared_ptr<SshTransferProgress> progress;
  std::optional<StageSender> stages;
};

Result<SshJobOutcome> ssh_job_preflight(PreflightInputs inputs, const SshJobServices& services);

// Deletes what a failed or interrupted job left, under the transfer's claim:
// its ".incomplete" image (when the journal provably names it, or, before the
// first checkpoint, the empty file the job had just created), the sidecar
// temporaries of an interrupted publication, the folders of its image
// replacement (rolling back a commit stopped half-way; a committed one is
// kept), and its transfer folder. A saved transfer whose job file or journal
// is missing is discarded from what is there.
Status ssh_job_discard(const std::filesystem::path& executable_folder, std::string_view id);

// The real session check: "SSH options provider is required for a one-shot
// job" without a connection, "persistent SSH session does not match the saved
// job endpoint" (permission denied) on any difference.
Status ssh_session_job_check(const ssh::SshSession& session, const ssh::SshEndpointConfig& expected,
                             const transfer::SshJobConfig& config);

}  // namespace morva::ssh_jobs
