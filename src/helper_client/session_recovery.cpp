#include "helper_client/session_recovery.hpp"
#include "helper_client/ssh_connect.hpp"

#include "core/utf8.hpp"
#include "helper_client/helper_launch.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "ssh/helper_materialize.hpp"

namespace morva::ssh {

using helper_protocol::FrameKind;

TransferOptions connect_time_transfer_options() {
  TransferOptions o;
  o.compression = TransferCompression::Lz4;
  o.compression_level = 0;
  o.chunk_size = 4u << 20;
  o.checksum = true;
  return o;
}

Status operation_cancel_check(const SshSession& session) {
  if (session.shared->disconnect_requested.load() || (session.cancel && session.cancel->load()))
    return fail(ErrorKind::Interrupted, "SSH operation cancelled");
  return {};
}

Result<SshOperationLock> session_operation_lock_take(const SshSession& session) {
  MORVA_TRY(session_require_connected(session));
  return session.current()->operation_lock_acquire();
}

std::string connection_loss_text(const Error& error) {
  std::string os = error.os_code() ? "Some(" + std::to_string(*error.os_code()) + ")" : "None";
  std::string text = error.message() + " (kind " + std::string(error_kind_name(error.kind())) + ", OS code " + os + ")";
  return std::string(utf8_prefix(text, kRecoveryCauseMaxChars));
}

void connection_loss_report(const ProgressEventSink& events, const Error& error) {
  events.send(recovery_cause_event(connection_loss_text(error)));
}

void remote_source_drop(RemoteSource& source) {
  remote_source_close(source);
  source.helper_channel.reset();
  source.remote_file_path.reset();
  source.device.reset();
  source.block.reset();
  source.last_block.reset();
  source.disk_list.clear();
  source.pending_follow_on.reset();
  source.stream_receiver.reset();
  source.session = SshSession{};
  source.operation_lock.reset();
  source.details = SshConnectionDetails{};
  source.capabilities = HelperCapabilities{};
  source.speed_test_buffer.clear();
  source.speed_test_buffer_offset = 0;
  source.speed_test = SpeedTestHooks{};
  source.cancel_flag.reset();
}

namespace {

// Waits `seconds` back-off seconds in slices of at most 20 ms, testing the
// session's cancel before each.
Status backoff_pause(const SshSession& session, uint64_t seconds, const FrameTiming& timing) {
  auto until = timing.now() + timing.backoff_unit * seconds;
  for (;;) {
    MORVA_TRY(operation_cancel_check(session));
    auto now = timing.now();
    if (now >= until) return {};
    timing.sleeper_ref().sleep_for(std::min<std::chrono::nanoseconds>(until - now, timing.poll_period));
  }
}

struct RecoveringFlag {
  SshSessionShared& shared;
  explicit RecoveringFlag(SshSessionShared& s) : shared(s) { shared.recovering.store(true); }
  ~RecoveringFlag() { shared.recovering.store(false); }
};

}  // namespace

Result<SshSession> ssh_session_recover(const SshSession& session, const RecoveryTiming& timing) {
  MORVA_TRY(operation_cancel_check(session));
  auto& shared = *session.shared;
  std::unique_lock<std::mutex> recovery(shared.recovery_mutex, std::defer_lock);
  for (;;) {
    MORVA_TRY(operation_cancel_check(session));
    if (recovery.try_lock()) break;
    timing.backoff.sleeper_ref().sleep_for(timing.backoff.poll_period);
  }
  auto lost = session.initial;
  auto current = ssh_session_handle_clone(session);
  if (current.initial != lost && ssh_session_is_connected(current)) {
    current.cancel = session.cancel;
    return current;
  }
  lost = current.initial;
  RecoveringFlag recovering(shared);
  auto identity = MORVA_TRY(helper_binary_identity(shared.helper_binary_path));
  if (identity != lost->identity().helper_identity)
    return fail(ErrorKind::InvalidData, "SSH helper changed before reconnect");
  (void)lost->close("SSH connection recovery");

  const auto& events = lost->events();
  std::optional<Error> last;
  for (uint8_t n = 1; n <= kReconnectLimit; ++n) {
    MORVA_TRY(operation_cancel_check(session));
    uint64_t pause = retry_backoff_delay(events, n, kReconnectLimit, kBackoffReasonReconnect, timing.backoff);
    MORVA_TRY(backoff_pause(session, pause, timing.backoff));
    events.send(progress::Reconnect{n, kReconnectLimit});
    std::optional<SshConnectParams> params;
    {
      std::lock_guard lock(shared.params_mutex);
      if (!shared.reconnect_params) return fail(ErrorKind::Interrupted, "SSH session was closed");
      params.emplace(shared.reconnect_params->clone());
    }
    params->cancel = session.cancel;
    SshConnectOptions options;
    options.pinned_host_key = HostKeyIdentity{lost->details().host_key_algorithm, lost->details().host_key_fingerprint};
    options.cancel = session.cancel;
    options.timing = timing.connect;
    auto connected = ssh_connect(*params, shared.helper_binary_path, connect_time_transfer_options(), options);
    if (!connected) {
      if (!error_is_connection_loss(connected.error())) return fail(connected.error());
      connection_loss_report(events, connected.error());
      last = connected.error();
      continue;
    }
    // The new connection keeps the lost one's event sender.
    SshConnectionPtr fresh = connected->session.initial;
    fresh->core()->events = events;
    remote_source_drop(*connected);
    std::string q = shell_quote(lost->remote_directory());
    auto cleaned = remote_command_run(fresh->client(),
                                      "rm -f -- " + q + "/helper && (test ! -d " + q + " || rmdir -- " + q + ")");
    if (!cleaned) {
      connection_loss_report(events, cleaned.error());
      if (!error_is_connection_loss(cleaned.error())) return fail(cleaned.error());
      (void)fresh->close("SSH recovery cleanup failed");
      last = cleaned.error();
      continue;
    }
    MORVA_TRY(operation_cancel_check(session));
    {
      std::lock_guard lock(shared.replacement_mutex);
      shared.replacement = fresh;
    }
    events.send(progress::Reconnected{});
    return SshSession{fresh, session.shared, session.cancel};
  }
  return fail(last ? *last : Error(ErrorKind::Other, "SSH reconnect failed"));
}

namespace {

Result<std::vector<RemoteDisk>> inventory_pass(const SshSession& handle) {
  auto lock = MORVA_TRY(session_operation_lock_take(handle));
  auto c = handle.current();
  c->events().send(progress::InventoryStarted{});
  HelperRequestExecOptions plain;
  plain.options = connect_time_transfer_options();
  auto source = MORVA_TRY(helper_request_exec(handle, std::move(plain)));
  auto payload = helper_request_exchange(source, FrameKind::Inventory, 2, {});
  if (!payload && is_helper_permission_error(payload.error())) {
    remote_source_drop(source);
    c->events().send(progress::PrivilegeRequired{});
    HelperRequestExecOptions privileged;
    privileged.options = connect_time_transfer_options();
    privileged.sudo = true;
    source = MORVA_TRY(helper_request_exec(handle, std::move(privileged)));
    payload = helper_request_exchange(source, FrameKind::Inventory, 2, {});
  }
  if (!payload) {
    remote_source_drop(source);
    return fail(payload.error());
  }
  auto disks = inventory_reply_decode(*payload);
  remote_source_drop(source);
  if (!disks) return fail(disks.error());
  InventoryScreen screen = inventory_screen(std::move(*disks));
  for (auto& line : screen.refused) c->events().send(progress::InventoryDiskRefused{std::move(line)});
  c->events().send(progress::InventoryCompleted{screen.listed.size()});
  return std::move(screen.listed);
}

}  // namespace

Result<std::vector<RemoteDisk>> remote_inventory_fetch(const SshSession& session, const InventoryOptions& options) {
  SshSession handle = ssh_session_handle_clone(session);
  int recoveries = 0;
  for (;;) {
    MORVA_TRY(operation_cancel_check(handle));
    auto pass = inventory_pass(handle);
    if (pass) return pass;
    const Error& e = pass.error();
    if (!error_is_connection_loss(e)) return fail(e);
    // A pass that fails again after the bound of recoveries ends the call.
    if (recoveries >= options.recovery_limit) return fail(e);
    connection_loss_report(handle.current()->events(), e);
    handle = MORVA_TRY(ssh_session_recover(handle, options.recovery));
    ++recoveries;
  }
}

}  // namespace morva::ssh
