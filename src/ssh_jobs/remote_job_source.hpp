// The job's remote disk opened through the SSH session: the remote source of
// the transport behind JobRemoteSource.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "helper_client/remote_source.hpp"
#include "ssh/ssh_session.hpp"
#include "ssh_jobs/ssh_job_types.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::ssh_jobs {

// Opens `config.source` with the job's transfer options and its source USB
// transport preference; `timing` holds the recovery pauses (tests shorten them).
Result<std::unique_ptr<JobRemoteSource>> remote_job_source_open(const ssh::SshSession& session,
                                                                const transfer::SshJobConfig& config,
                                                                const ssh::RemoteSourceTiming& timing = {});

// The stream settings both jobs copy with: the helper's remote buffer, the
// receive buffer (half the local buffer from 80 MiB on, else none), the copy
// boundary, and device streaming, continuous when the helper can.
Status job_stream_settings_apply(JobRemoteSource& source, const imaging::ImageCheckpointOptions& options,
                                 std::uint64_t boundary);

}  // namespace morva::ssh_jobs
