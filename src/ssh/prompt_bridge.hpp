// How the transport asks the user: three prompt callbacks that put a question
// on the page's bridge queue with a single-use answer channel and wait at most
// 600 s for the answer (a cancel, a closed page, a time-out or an unexpected
// answer give the safe default: reject, no password, no), and
// ssh_connect_params_build, which turns the form's endpoint and the session
// secrets into the parameters of a connection with those callbacks attached.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.hpp"
#include "ssh/ssh_endpoint.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh {

namespace prompt {
struct HostKey {
  HostKeyPromptRequest request;
};
struct SudoPassword {
  SudoPasswordRequest request;
};
struct SlowUsbConfirm {
  SlowSourceConfirmation request;
  bool is_local_destination = false;
};
}  // namespace prompt
using SshPrompt = std::variant<prompt::HostKey, prompt::SudoPassword, prompt::SlowUsbConfirm>;

namespace answer {
struct HostKey {
  HostKeyDecision decision = HostKeyDecision::Reject;
};
struct Secret {
  std::optional<std::string> text;
};
struct Confirm {
  bool yes = false;
};
struct Cancelled {};
}  // namespace answer
using SshPromptAnswer = std::variant<answer::HostKey, answer::Secret, answer::Confirm, answer::Cancelled>;

struct SshPromptMessage {
  SshPrompt prompt;
  Sender<SshPromptAnswer> reply;
};

// The password and passphrase typed into the form for this session.
struct SshSessionSecrets {
  SecretBuffer password;
  SecretBuffer passphrase;
};

struct PromptTiming {
  std::chrono::milliseconds limit{600'000};
  std::chrono::milliseconds slice{100};
};

HostKeyDecision ssh_prompt_host_key(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                                    const HostKeyPromptRequest& request, const PromptTiming& timing = {});
std::optional<SecretBuffer> ssh_prompt_secret(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                                              const SudoPasswordRequest& request, const PromptTiming& timing = {});
bool ssh_prompt_confirm(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                        const SlowSourceConfirmation& request, const PromptTiming& timing = {});

// Never fails: it only copies. The passphrase is absent when its text is empty.
SshConnectParams ssh_connect_params_build(const SshEndpointConfig& endpoint, const SshSessionSecrets& secrets,
                                          const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                                          const PromptTiming& timing = {});

}  // namespace morva::ssh
