#include "ssh_jobs/remote_job_source.hpp"

namespace morva::ssh_jobs {

Result<std::unique_ptr<JobRemoteSource>> remote_job_source_open(const ssh::SshSession&, const transfer::SshJobConfig&) {
  return fail(ErrorKind::Unsupported, "remote disk source is not available");
}

}  // namespace morva::ssh_jobs
