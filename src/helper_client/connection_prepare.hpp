// The connection sequence: connection attempts with one cipher each until the
// server accepts one, authentication, the accepted host key, the system and
// architecture test, the private folder, the helper upload over SFTP, chmod,
// the helper start as the login user, its capabilities and one inventory.
// Progress goes to the page as events 1 to 4; the cancel flag is looked at
// before every step and every 20 ms inside them ("SSH connection cancelled").
//
// After a failure in the upload or later the private folder stays on the
// remote machine: only folders of built connections are removed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper_protocol/payloads.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/progress_event.hpp"
#include "ssh/ssh_auth_secret.hpp"
#include "ssh/ssh_client.hpp"

namespace morva::ssh {

struct ConnectionPrepareInputs {
  std::vector<SshCipherPreference> attempts;
  std::string host;
  uint16_t port = 0;
  std::string username;
  SshAuthSecret auth = SshAuthSecret::password("");
  std::filesystem::path known_hosts_path;
  bool ignore_host_key_verification = false;
  std::optional<HostKeyIdentity> pinned_host_key;
  HostKeyPrompt host_key_prompt;
  std::filesystem::path helper_path;
  std::string architecture;
  std::string remote_directory;
  ProgressEventSink events;
  std::shared_ptr<std::atomic<bool>> cancel;
  SshClientTiming timing;
};

struct PreparedConnection {
  SshClientPtr client;
  std::unique_ptr<SshExecChannel> channel;
  SshConnectionDetails details;
  helper_protocol::HelperCapabilities capabilities;
  std::vector<helper_protocol::RemoteDisk> disks;
  uint32_t next_request_id = 3;
};

Result<PreparedConnection> connection_prepare(ConnectionPrepareInputs inputs);

// True for libssh's no-common-algorithm error of the cipher kind.
bool ssh_error_is_no_common_cipher(const Error& error);

// The capabilities check of a started helper (request 1): id, kind, decode
// and the architecture word ("armv7l" must report "arm").
Result<helper_protocol::HelperCapabilities> helper_capabilities_check(HelperChannel& channel,
                                                                      const std::string& architecture,
                                                                      const ProgressEventSink& events,
                                                                      const std::atomic<bool>* cancel);

}  // namespace morva::ssh
