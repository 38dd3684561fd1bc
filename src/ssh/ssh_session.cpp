#include "ssh/ssh_session.hpp"

#include <thread>

#include "core/named_thread.hpp"

namespace morva::ssh {

using Clock = std::chrono::steady_clock;

SshConnectParams SshConnectParams::clone() const {
  SshConnectParams p;
  p.host = host;
  p.username = username;
  p.known_hosts_path = known_hosts_path;
  p.auth = auth.clone();
  p.host_key_prompt = host_key_prompt;
  p.sudo_password_prompt = sudo_password_prompt;
  p.confirmation_prompt = confirmation_prompt;
  p.cancel = cancel;
  p.port = port;
  p.ignore_host_key_verification = ignore_host_key_verification;
  p.cipher = cipher;
  return p;
}

void SshConnectionCore::wipe_passwords() {
  {
    std::lock_guard lock(login_mutex);
    login_password.reset();
  }
  std::lock_guard lock(sudo_mutex);
  remembered_sudo.reset();
}

void SshConnectionCore::raise_close_signal() {
  std::lock_guard lock(state_mutex);
  close_signal = true;
  state_cv.notify_all();
}

namespace {

// The health monitor: every period, the transport's state; a closed transport
// makes the connection lost with its cause.
void health_monitor(std::shared_ptr<SshConnectionCore> core, std::chrono::milliseconds period) {
  for (;;) {
    {
      std::unique_lock lock(core->state_mutex);
      core->state_cv.wait_for(lock, period, [&] { return core->health_stop.load(); });
    }
    if (core->health_stop.load()) return;
    if (!core->client->is_closed()) continue;
    core->wipe_passwords();
    {
      std::lock_guard lock(core->state_mutex);
      core->status = kSessionLost;
      core->cause = "SSH transport was closed";
      core->close_signal = true;
      core->state_cv.notify_all();
    }
    core->events.send(progress::Disconnected{});
    return;
  }
}

Status bounded_text_check(const std::string& text, size_t bound, std::string_view name) {
  if (text.empty() || text.size() > bound || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return fail(ErrorKind::InvalidInput, std::string(name) + " is empty or exceeds its safe bound");
  return {};
}

}  // namespace

Result<SshConnectionPtr> SshConnection::build(Parts parts) {
  SshConnectionPtr c(new SshConnection());
  c->core_ = std::make_shared<SshConnectionCore>();
  c->core_->client = std::move(parts.client);
  c->core_->events = std::move(parts.events);
  c->core_->details = parts.details;
  c->core_->login_password = std::move(parts.login_password);
  c->remote_directory_ = std::move(parts.remote_directory);
  c->capabilities_ = std::move(parts.capabilities);
  c->details_ = std::move(parts.details);
  c->host_ = std::move(parts.host);
  c->username_ = std::move(parts.username);
  c->identity_ = std::move(parts.identity);
  c->sudo_prompt_ = std::move(parts.sudo_prompt);
  c->confirmation_prompt_ = std::move(parts.confirmation_prompt);
  c->health_period_ = parts.health_period;
  auto core = c->core_;
  auto period = c->health_period_;
  auto health = MORVA_TRY(spawn_named("morva-ssh-health", [core, period] { health_monitor(core, period); }));
  std::lock_guard lock(c->health_mutex_);
  c->health_.emplace(std::move(health));
  return c;
}

SshConnection::~SshConnection() { (void)close("SSH session closed"); }

bool SshConnection::close_signalled() const {
  std::lock_guard lock(core_->state_mutex);
  return core_->close_signal;
}

SshSessionSnapshot SshConnection::snapshot() const {
  std::lock_guard lock(core_->state_mutex);
  return {core_->details, core_->cause, core_->status};
}

Status SshConnection::close(std::string_view description) {
  if (closed_.exchange(true)) return {};
  core_->health_stop.store(true);
  core_->wipe_passwords();
  {
    std::lock_guard lock(core_->state_mutex);
    core_->close_signal = true;
    core_->status = kSessionLost;
    core_->state_cv.notify_all();
  }
  {
    std::lock_guard lock(op_mutex_);
    op_cv_.notify_all();
  }
  core_->events.send(progress::Disconnected{});
  Status removal;
  Status disconnect;
  if (!core_->client->is_closed()) {
    std::string dir = shell_quote(remote_directory_);
    removal = remote_command_run_within(*core_->client, "rm -f -- " + dir + "/helper && rmdir -- " + dir,
                                        std::chrono::seconds(2));
    disconnect = core_->client->disconnect(description, std::chrono::seconds(2));
  } else {
    removal = fail(ErrorKind::NotConnected, "SSH session is disconnected");
  }
  // The health thread holds only the core, so this is never the health thread.
  std::optional<WorkerHandle<Status>> health;
  {
    std::lock_guard lock(health_mutex_);
    health.swap(health_);
  }
  if (health) (void)health->join();
  if (!removal) return removal;
  return disconnect;
}

Result<SshOperationLock> SshConnection::operation_lock_acquire(const std::atomic<bool>* cancel,
                                                               std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(op_mutex_);
  for (;;) {
    if (close_signalled() || closed_.load()) return fail(ErrorKind::NotConnected, "SSH session is disconnected");
    if (cancel && cancel->load()) return fail(ErrorKind::Interrupted, "SSH operation cancelled");
    if (!op_held_) break;
    if (Clock::now() >= deadline) return fail(ErrorKind::TimedOut, "SSH operation timed out");
    op_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  op_held_ = true;
  lock.unlock();
  SshOperationLock held(shared_from_this());
  if (snapshot().status != kSessionConnected || core_->client->is_closed() || closed_.load())
    return fail(ErrorKind::NotConnected, "SSH session is disconnected");
  return held;
}

void SshConnection::operation_lock_release() {
  std::lock_guard lock(op_mutex_);
  op_held_ = false;
  op_cv_.notify_all();
}

void SshOperationLock::release() {
  if (owner_) {
    owner_->operation_lock_release();
    owner_.reset();
  }
}

std::optional<SecretBuffer> SshConnection::take_login_password() {
  std::lock_guard lock(core_->login_mutex);
  std::optional<SecretBuffer> out;
  if (core_->login_password) {
    out = std::move(core_->login_password);
    core_->login_password.reset();
    core_->offered_password.store(true);
  }
  return out;
}

std::optional<SecretBuffer> SshConnection::remembered_sudo_password() const {
  std::lock_guard lock(core_->sudo_mutex);
  if (!core_->remembered_sudo) return std::nullopt;
  return core_->remembered_sudo->clone();
}

void SshConnection::sudo_password_remember(const SecretBuffer& password) {
  std::lock_guard lock(core_->sudo_mutex);
  // A connection that is closing keeps nothing.
  if (closed_.load()) return;
  core_->remembered_sudo.emplace(password.clone());
}

void SshConnection::sudo_password_forget() {
  std::lock_guard lock(core_->sudo_mutex);
  core_->remembered_sudo.reset();
}

SshConnectionPtr SshSession::current() const {
  std::lock_guard lock(shared->replacement_mutex);
  return shared->replacement ? shared->replacement : initial;
}

SshSessionSnapshot ssh_session_snapshot(const SshSession& session) {
  auto snap = session.current()->snapshot();
  if (session.shared->recovering.load()) snap.status = kSessionReconnecting;
  return snap;
}

bool ssh_session_is_connected(const SshSession& session) {
  auto c = session.current();
  return ssh_session_snapshot(session).status == kSessionConnected && !c->client().is_closed() && !c->closed_flag();
}

Status session_require_connected(const SshSession& session) {
  if (!ssh_session_is_connected(session)) return fail(ErrorKind::NotConnected, "SSH session is disconnected");
  return {};
}

SshSession ssh_session_handle_clone(const SshSession& session) {
  return SshSession{session.current(), session.shared, session.cancel};
}

SshSession ssh_session_handle_clone_with(const SshSession& session, CancelFlag cancel) {
  return SshSession{session.current(), session.shared, std::move(cancel)};
}

Status ssh_session_disconnect(const SshSession& session) {
  session.shared->disconnect_requested.store(true);
  {
    std::lock_guard lock(session.shared->params_mutex);
    session.shared->reconnect_params.reset();
  }
  auto current = session.current();
  auto result = current->close("SSH session disconnected");
  if (session.initial && session.initial != current) (void)session.initial->close("SSH session disconnected");
  return result;
}

Result<std::string> remote_helper_directory_new(const platform::RandomSource& random) {
  auto hex = MORVA_TRY(platform::random_hex_id(random));
  return "/tmp/morva-ssh-" + hex;
}

Status ssh_connect_params_check(const SshConnectParams& params) {
  MORVA_TRY(bounded_text_check(params.host, kSshHostMaxBytes, "SSH host"));
  MORVA_TRY(bounded_text_check(params.username, kSshUsernameMaxBytes, "SSH username"));
  if (auto* p = params.auth.as_password(); p && p->password.size() > kSshPasswordMaxBytes)
    return fail(ErrorKind::InvalidInput, "SSH password exceeds the 16 KiB limit");
  if (auto* k = params.auth.as_private_key();
      k && (k->key_path.size() > kSshKeyPathMaxBytes || (k->passphrase && k->passphrase->size() > kSshPassphraseMaxBytes)))
    return fail(ErrorKind::InvalidInput, "SSH key path or passphrase exceeds its bound");
  if (params.port == 0) return fail(ErrorKind::InvalidInput, "SSH port must be nonzero");
  return {};
}

}  // namespace morva::ssh
