// One SSH-2 client connection (libssh) and the runtime that carries it.
//
// A libssh session must never be touched by two threads, so each connection
// has an owner thread ("morva-ssh-rt"), the only one that calls into the
// session and its channels. It runs a non-blocking loop: pending operations
// (connect, authentication, channel open, exec, disconnect) are stepped until
// they finish, inbound channel data goes into bounded per-channel buffers (a
// full buffer stops reading that channel, so the remote side is held back end
// to end; each read asks for the buffer's whole room, which opens the channel's
// receive window that far), outbound data is written as the window allows, and
// keep-alives are sent. Blocking work that must not hold the owner thread (the host-key check
// with its prompt) runs on a worker thread ("morva-ssh-work").
//
// Other threads block on one operation at a time, testing their cancel flag
// before they wait and every 20 ms; blocking entries refuse to run on the
// owner thread. The socket is our own: every resolved address in order within
// the attempt's limit, TCP_NODELAY, then handed to libssh. A keep-alive counts
// as answered once libssh's socket counter shows a byte read since it was
// sent; the socket's TCP_INFO gives the time since the last inbound data.
//
// Settings of an attempt: exactly the attempt's cipher both ways; no libssh
// configuration or known-hosts file is read; the host key is checked right
// after the key exchange, before authentication, with a fixed host-key
// algorithm order; re-key after 1 GiB or 3,600 s; keep-alive every 10 s, dead
// after 3 unanswered; 45 s without any inbound data is a dead connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "ssh/helper_channel.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/secret_buffer.hpp"
#include "ssh/ssh_cipher.hpp"

namespace morva::ssh {

struct SshClientTiming {
  std::chrono::milliseconds attempt_limit{5000};
  std::chrono::milliseconds step_deadline{5000};
  std::chrono::milliseconds keepalive_interval{10000};
  int keepalive_limit = 3;
  std::chrono::milliseconds inactivity_limit{45000};
  std::chrono::milliseconds poll_period{20};
};

struct SshAttemptSettings {
  std::string host;
  uint16_t port = 0;
  std::string username;
  SshCipherPreference cipher = SshCipherPreference::ChaCha20Poly1305;  // never Auto
  HostKeyCheckInputs host_key;
  const std::atomic<bool>* cancel = nullptr;
  SshClientTiming timing;
};

inline constexpr uint64_t kRekeyDataBytes = 1ull << 30;
inline constexpr uint32_t kRekeyTimeMs = 3600u * 1000u;
inline constexpr size_t kChannelInboundLimit = 2u << 20;
inline constexpr size_t kChannelOutboundLimit = 1u << 20;
inline constexpr size_t kRemoteCommandOutputLimit = 8192;

// Kind unknown-server-key: a host key the check refused.
inline constexpr std::string_view kUnknownServerKeyText = "Unknown server public key";

class SshRuntime;
class SshExecChannel;

class SshClient {
 public:
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  Status authenticate_password(const SecretBuffer& password, const std::atomic<bool>* cancel);
  // The key file is read on the calling thread; a wrong passphrase fails here.
  Status authenticate_key(const std::string& key_path, const SecretBuffer* passphrase,
                          const std::atomic<bool>* cancel);

  // The cipher libssh reports for the outgoing direction.
  std::string negotiated_cipher() const;
  // The accepted server key of this connection.
  HostKeyIdentity host_key() const;

  // Opens a session channel and sends the exec request, each under the step
  // deadline. The channel reads the command's standard output (with standard
  // error when `merge_stderr`) and writes its standard input.
  // `limit`: one bound for both steps instead of the step deadline each.
  Result<std::unique_ptr<SshExecChannel>> exec(const std::string& command, const std::atomic<bool>* cancel,
                                               bool merge_stderr = true,
                                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The transport is gone (reset, closed, keep-alives unanswered, disconnected).
  bool is_closed() const;
  // Sends the SSH disconnect (reason 11, the description, "en") under `limit`.
  Status disconnect(std::string_view description, std::chrono::milliseconds limit);
  // Sends an SSH ignore message; tests use it to see a live transport.
  const SshClientTiming& timing() const;

  // Keep-alives sent and counted unanswered (for tests and logs).
  int keepalives_sent() const;

 private:
  friend Result<std::shared_ptr<SshClient>> ssh_connect_attempt(const SshAttemptSettings& settings);
  explicit SshClient(std::shared_ptr<SshRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<SshRuntime> runtime_;
};

using SshClientPtr = std::shared_ptr<SshClient>;

// One connection attempt with one cipher: resolve and connect TCP, exchange
// identifications and keys, check the host key, all within the attempt limit
// ("SSH operation timed out"). A cancel flag gives "SSH connection cancelled"
// (interrupted). No address: "could not resolve to any address".
Result<SshClientPtr> ssh_connect_attempt(const SshAttemptSettings& settings);

// The exec channel of a remote command or a started helper.
class SshExecChannel final : public HelperChannel {
 public:
  ~SshExecChannel() override;
  Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) override;
  Result<std::optional<size_t>> write_some(std::span<const uint8_t> data, std::chrono::milliseconds wait) override;
  Status end_write() override;
  void close() override;
  void wake() override;

  // Standard error kept by a channel that does not merge it (at most 8,192 bytes).
  std::string take_stderr();
  // The exit status once the remote command reported one.
  std::optional<int> exit_status() const;
  // Waits until the channel is closed by the remote side (or the transport
  // ends), at most `wait`; true when it closed.
  bool wait_closed(std::chrono::milliseconds wait, const std::atomic<bool>* cancel) const;

  struct State;
  explicit SshExecChannel(std::shared_ptr<SshRuntime> runtime, std::shared_ptr<State> state)
      : runtime_(std::move(runtime)), state_(std::move(state)) {}

 private:
  std::shared_ptr<SshRuntime> runtime_;
  std::shared_ptr<State> state_;
};

// The text wrapped in single quotes, each quote inside written '\''.
std::string shell_quote(std::string_view text);

// Runs one command: success on exit status 0; else "remote command failed
// (status Some(N)|None); diagnostics: <first 8,192 bytes of output>".
Status remote_command_run(SshClient& client, const std::string& command, const std::atomic<bool>* cancel = nullptr);
// The same with one limit over the whole run (channel, exec and completion).
Status remote_command_run_within(SshClient& client, const std::string& command, std::chrono::milliseconds limit,
                                 const std::atomic<bool>* cancel = nullptr);

// The kind of a libssh error text (connection reset, timed out, other).
Error ssh_error_to_io(std::string_view library_text);

}  // namespace morva::ssh
