// ssh_connect: the whole connection sequence of a new session. It checks the
// options, the parameters and the helper file, runs the connection
// preparation (connect, authenticate, upload and start the helper, its
// capabilities and one inventory), and builds the live connection, the session
// handle and the first remote source around the started helper.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "helper_client/remote_source_state.hpp"
#include "ssh/ssh_endpoint.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh {

Result<RemoteSource> ssh_connect(const SshConnectParams& params, const std::filesystem::path& helper_binary,
                                 const TransferOptions& options, const SshConnectOptions& connect = {});

}  // namespace morva::ssh
