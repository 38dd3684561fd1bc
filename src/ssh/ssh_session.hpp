// The persistent SSH session: the parameters one connection needs, the live
// connection (SshConnection) with its state, password slots, operation lock,
// health monitor and close, the session handle (SshSession) that outlives
// reconnects, and the options of a connection attempt. The connection sequence
// that builds a session around a started helper is the helper client's
// (helper_client/ssh_connect.hpp).
//
// Threads: callers block on one operation at a time; "morva-ssh-health" wakes
// every 250 ms and holds only the connection's shared core, never the
// connection itself, so the last release of a connection (which closes it and
// joins the health thread) never happens on the health thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "helper_protocol/payloads.hpp"
#include "platform/random.hpp"
#include "ssh/endpoint_identity.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/progress_event.hpp"
#include "ssh/secret_buffer.hpp"
#include "ssh/ssh_auth_secret.hpp"
#include "ssh/ssh_client.hpp"

namespace morva::ssh {

using helper_protocol::HelperCapabilities;
using helper_protocol::RemoteDisk;

struct SudoPasswordRequest {
  std::string host;
  std::string username;
};

struct SlowSourceConfirmation {
  std::string host;
  std::optional<std::string> model;
  std::string serial;
  uint64_t link_speed_kbps = 0;
  std::string role = "remote source";
  std::string active_transport;
};

using SudoPasswordPrompt = std::function<std::optional<SecretBuffer>(const SudoPasswordRequest&)>;
using ConfirmationPrompt = std::function<bool(const SlowSourceConfirmation&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr size_t kSshHostMaxBytes = 255;
inline constexpr size_t kSshUsernameMaxBytes = 256;

struct SshConnectParams {
  std::string host;
  std::string username;
  std::filesystem::path known_hosts_path;
  SshAuthSecret auth = SshAuthSecret::password("");
  HostKeyPrompt host_key_prompt;
  SudoPasswordPrompt sudo_password_prompt;    // may be empty
  ConfirmationPrompt confirmation_prompt;     // may be empty
  CancelFlag cancel;                          // may be null
  uint16_t port = 22;
  bool ignore_host_key_verification = false;
  SshCipherPreference cipher = SshCipherPreference::Auto;

  SshConnectParams clone() const;
};

// Status byte of a connection's state.
inline constexpr uint8_t kSessionReconnecting = 0;
inline constexpr uint8_t kSessionConnected = 1;
inline constexpr uint8_t kSessionLost = 2;

struct SshSessionSnapshot {
  std::optional<SshConnectionDetails> details;
  std::optional<std::string> cause;
  uint8_t status = kSessionLost;
};

// The part of a connection the health monitor shares.
struct SshConnectionCore {
  SshClientPtr client;
  ProgressEventSink events;
  std::mutex state_mutex;
  std::condition_variable state_cv;
  std::optional<SshConnectionDetails> details;
  std::optional<std::string> cause;
  uint8_t status = kSessionConnected;
  bool close_signal = false;
  std::atomic<bool> health_stop{false};
  std::mutex login_mutex;
  std::optional<SecretBuffer> login_password;
  std::mutex sudo_mutex;
  std::optional<SecretBuffer> remembered_sudo;
  std::atomic<bool> offered_password{false};

  void wipe_passwords();
  void raise_close_signal();
};

class SshConnection;
using SshConnectionPtr = std::shared_ptr<SshConnection>;

class SshOperationLock {
 public:
  SshOperationLock() = default;
  SshOperationLock(SshOperationLock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  SshOperationLock& operator=(SshOperationLock&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  ~SshOperationLock() { release(); }
  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  friend class SshConnection;
  explicit SshOperationLock(std::shared_ptr<SshConnection> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<SshConnection> owner_;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  ~SshConnection();

  const std::string& remote_directory() const { return remote_directory_; }
  const HelperCapabilities& capabilities() const { return capabilities_; }
  const SshConnectionDetails& details() const { return details_; }
  const std::string& host() const { return host_; }
  const std::string& username() const { return username_; }
  const SshEndpointIdentity& identity() const { return identity_; }
  SshClient& client() { return *core_->client; }
  const ProgressEventSink& events() const { return core_->events; }
  const std::shared_ptr<SshConnectionCore>& core() const { return core_; }
  const SudoPasswordPrompt& sudo_password_prompt() const { return sudo_prompt_; }
  const ConfirmationPrompt& confirmation_prompt() const { return confirmation_prompt_; }

  bool closed_flag() const { return closed_.load(); }
  bool close_signalled() const;
  SshSessionSnapshot snapshot() const;

  // Removes the remote folder, sends the disconnect; once.
  Status close(std::string_view description);

  // At most 5 s; the close signal and the cancel flag win in that order.
  Result<SshOperationLock> operation_lock_acquire(const std::atomic<bool>* cancel = nullptr,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Sudo password slots.
  std::optional<SecretBuffer> take_login_password();
  std::optional<SecretBuffer> remembered_sudo_password() const;
  void sudo_password_remember(const SecretBuffer& password);
  void sudo_password_forget();

  struct Parts;
  static Result<SshConnectionPtr> build(Parts parts);

 private:
  friend class SshOperationLock;
  SshConnection() = default;
  void operation_lock_release();

  std::shared_ptr<SshConnectionCore> core_;
  std::string remote_directory_;
  HelperCapabilities capabilities_;
  SshConnectionDetails details_;
  std::string host_, username_;
  SshEndpointIdentity identity_;
  SudoPasswordPrompt sudo_prompt_;
  ConfirmationPrompt confirmation_prompt_;
  std::mutex op_mutex_;
  std::condition_variable op_cv_;
  bool op_held_ = false;
  std::mutex health_mutex_;
  std::optional<WorkerHandle<Status>> health_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds health_period_{250};
};

struct SshConnection::Parts {
  SshClientPtr client;
  ProgressEventSink events;
  std::string remote_directory;
  HelperCapabilities capabilities;
  SshConnectionDetails details;
  std::string host, username;
  SshEndpointIdentity identity;
  std::optional<SecretBuffer> login_password;
  SudoPasswordPrompt sudo_prompt;
  ConfirmationPrompt confirmation_prompt;
  std::chrono::milliseconds health_period{250};
};

struct SshSessionShared {
  std::filesystem::path helper_binary_path;
  mutable std::mutex replacement_mutex;
  SshConnectionPtr replacement;
  mutable std::mutex params_mutex;
  std::optional<SshConnectParams> reconnect_params;
  std::atomic<bool> recovering{false};
  std::atomic<bool> disconnect_requested{false};
  std::mutex recovery_mutex;  // serialises reconnects
};

struct SshSession {
  SshConnectionPtr initial;
  std::shared_ptr<SshSessionShared> shared;
  CancelFlag cancel;

  SshConnectionPtr current() const;
};

bool ssh_session_is_connected(const SshSession& session);
SshSessionSnapshot ssh_session_snapshot(const SshSession& session);
SshSession ssh_session_handle_clone(const SshSession& session);
SshSession ssh_session_handle_clone_with(const SshSession& session, CancelFlag cancel);
Status ssh_session_disconnect(const SshSession& session);
// "SSH session is disconnected" unless the session is live.
Status session_require_connected(const SshSession& session);

// The timing of a connection; tests shorten it.
struct SshConnectTiming {
  SshClientTiming client;
  std::chrono::milliseconds health_period{250};
};

struct SshConnectOptions {
  std::optional<SshCipherPreference> cipher_override;
  std::optional<HostKeyIdentity> pinned_host_key;
  CancelFlag cancel;
  std::optional<Sender<SshProgressEvent>> events;
  SshConnectTiming timing;
  // The generator of the remote helper folder's name; the kernel's when unset.
  const platform::RandomSource* random = nullptr;
};

// The bounds of the parameters, before any network activity.
Status ssh_connect_params_check(const SshConnectParams& params);

// "/tmp/morva-ssh-" and 32 lower-case hexadecimal digits.
Result<std::string> remote_helper_directory_new(const platform::RandomSource& random = platform::system_random());

}  // namespace morva::ssh
