// The body of a connect request: builds the parameters, finds the helper,
// connects with retries and back-off on lost connections, falls back to
// ChaCha20-Poly1305 when the helper has no AES hardware, lists the disks and
// sends exactly one ConnectReply.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "core/channel.hpp"
#include "helper_client/session_recovery.hpp"
#include "ssh/prompt_bridge.hpp"

namespace morva::ssh {

struct ConnectJob {
  SshEndpointConfig endpoint;
  SshSessionSecrets secrets;
  Sender<SshPromptMessage> prompts;
  std::string helper_file;                 // empty: the embedded helper
  std::filesystem::path helper_file_value;
  uint64_t request = 0;
  std::optional<Sender<SshProgressEvent>> events;
  Sender<struct ConnectReply> reply;
  CancelFlag cancel;
  std::shared_ptr<void> liveness;
  // The embedded helper as a file, for a job without a helper file; unset:
  // such a job fails.
  std::function<Result<std::filesystem::path>()> embedded_helper;
};

struct ConnectedOutcome {
  SshSession session;
  Result<std::vector<RemoteDisk>> disks;
};

struct ConnectReply {
  SshEndpointConfig endpoint;
  std::filesystem::path helper_file_value;
  uint64_t request = 0;
  std::variant<Error, ConnectedOutcome> outcome = Error(ErrorKind::Other, "no outcome");
};

struct ConnectWorkerTiming {
  RecoveryTiming recovery;  // back-off clock and sleeper, connection timing
  PromptTiming prompts;
};

void ssh_connect_worker(ConnectJob job, const ConnectWorkerTiming& timing = {});

}  // namespace morva::ssh
