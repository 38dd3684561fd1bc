// The job's remote disk opened through the SSH session: the remote source of
// the transport behind JobRemoteSource.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/ssh_session.hpp"
#include "ssh_jobs/ssh_job_types.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::ssh_jobs {

// Opens `config.source` with the job's transfer options and its source USB
// transport preference; `timing` holds the recovery pauses (tests shorten them).
Result<std::unique_ptr<JobRemoteSource>> remote_job_source_open(const ssh::SshSession& session,
                                                                const transfer::SshJobConfig& config,
                                                                const ssh::RemoteSourceTiming& timing = {});

}  // namespace morva::ssh_jobs
