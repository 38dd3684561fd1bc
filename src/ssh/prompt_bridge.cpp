/*
 * Carries a question from the connecting thread to the page and blocks until an answer, a cancel
 * or the deadline. The three typed prompts share one waiting routine and differ in the answer type
 * they accept and the default they fall back to. The parameter builder wraps them in callbacks
 * that hold their own copies of the queue sender, cancel flag and timing.
 */
#include "ssh/prompt_bridge.hpp"

namespace morva::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// A null flag means the operation cannot be cancelled.
bool set(const CancelFlag& f) { return f && f->load(std::memory_order_acquire); }

// The answer, or none for every way that gives the default.
std::optional<SshPromptAnswer> ask(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel, SshPrompt prompt,
                                   const PromptTiming& timing) {
  if (set(cancel)) return std::nullopt;
  auto [tx, rx] = channel<SshPromptAnswer>(1);
  Sender<SshPromptMessage> sender = bridge;
  // A message handed back means the page has gone.
  if (sender.send(SshPromptMessage{std::move(prompt), std::move(tx)})) return std::nullopt;
  auto deadline = Clock::now() + timing.limit;
  for (;;) {
    // Waiting in slices lets a cancel be noticed while no answer comes: with the defaults within
    // about 100 ms, instead of after 600 s.
    if (set(cancel) || Clock::now() >= deadline) return std::nullopt;
    auto got = rx.recv_timeout(timing.slice);
    if (got) return std::move(*got);
    // A slice that merely ran out goes round again; a closed channel can bring no answer, so
    // waiting on would be pointless.
    if (got.error() == RecvError::Closed) return std::nullopt;
  }
}

}  // namespace

HostKeyDecision ssh_prompt_host_key(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                                    const HostKeyPromptRequest& request, const PromptTiming& timing) {
  auto a = ask(bridge, cancel, prompt::HostKey{request}, timing);
  // Only the two accepting decisions pass; any other byte means reject.
  if (a)
    if (auto* h = std::get_if<answer::HostKey>(&*a))
      if (h->decision == HostKeyDecision::TrustOnce || h->decision == HostKeyDecision::Remember) return h->decision;
  return HostKeyDecision::Reject;
}

std::optional<SecretBuffer> ssh_prompt_secret(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                                              const SudoPasswordRequest& request, const PromptTiming& timing) {
  auto a = ask(bridge, cancel, prompt::SudoPassword{request}, timing);
  if (a)
    if (auto* s = std::get_if<answer::Secret>(&*a); s && s->text) {
      // The copy has to be made before the answer's own string is zeroed, so that the returned
      // buffer holds the only text left by this function.
      SecretBuffer out(*s->text);
      explicit_bzero(s->text->data(), s->text->size());
      return out;
    }
  return std::nullopt;
}

bool ssh_prompt_confirm(const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                        const SlowSourceConfirmation& request, const PromptTiming& timing) {
  auto a = ask(bridge, cancel, prompt::SlowUsbConfirm{request, false}, timing);
  // An answer of another alternative, such as Cancelled, yields a null pointer and so counts as
  // no.
  if (a)
    if (auto* c = std::get_if<answer::Confirm>(&*a)) return c->yes;
  return false;
}

SshConnectParams ssh_connect_params_build(const SshEndpointConfig& endpoint, const SshSessionSecrets& secrets,
                                          const Sender<SshPromptMessage>& bridge, const CancelFlag& cancel,
                                          const PromptTiming& timing) {
  SshConnectParams p;
  // Key authentication uses only the passphrase and any other kind only the password; the unused
  // secret is not passed on. An empty passphrase selects the overload without one.
  if (auto* k = std::get_if<PrivateKeyAuth>(&endpoint.auth)) {
    p.auth = secrets.passphrase.empty() ? SshAuthSecret::private_key(k->key_path)
                                        : SshAuthSecret::private_key(k->key_path, secrets.passphrase.view());
  } else {
    p.auth = SshAuthSecret::password(secrets.password.view());
  }
  p.known_hosts_path = endpoint.known_hosts_path;
  // Captured by value, since the callbacks run during the connection, when this function's
  // reference arguments may be gone.
  p.host_key_prompt = [bridge, cancel, timing](const HostKeyPromptRequest& r) {
    return ssh_prompt_host_key(bridge, cancel, r, timing);
  };
  p.sudo_password_prompt = [bridge, cancel, timing](const SudoPasswordRequest& r) {
    return ssh_prompt_secret(bridge, cancel, r, timing);
  };
  p.confirmation_prompt = [bridge, cancel, timing](const SlowSourceConfirmation& r) {
    return ssh_prompt_confirm(bridge, cancel, r, timing);
  };
  p.cancel = cancel;
  p.host = endpoint.host;
  p.username = endpoint.username;
  p.port = endpoint.port;
  p.ignore_host_key_verification = endpoint.ignore_host_key_verification;
  p.cipher = endpoint.cipher;
  return p;
}

}  // namespace morva::ssh
