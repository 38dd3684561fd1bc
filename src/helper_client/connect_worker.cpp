#include "helper_client/connect_worker.hpp"
#include "helper_client/ssh_connect.hpp"


namespace morva::ssh {

namespace {

Error cancelled_text() { return Error(ErrorKind::Interrupted, "cancelled"); }
Error connection_cancelled() { return Error(ErrorKind::Interrupted, "SSH connection cancelled"); }

bool set(const CancelFlag& f) { return f && f->load(std::memory_order_acquire); }

// The reconnect with ChaCha20-Poly1305 when an automatic cipher met a helper
// without AES hardware.
Result<RemoteSource> aes_fallback(RemoteSource first, const SshConnectParams& params, const std::filesystem::path& helper,
                                  const SshConnectOptions& base) {
  bool applies = params.cipher == SshCipherPreference::Auto && local_processor_has_aes() &&
                 !first.capabilities.aes_hardware && first.details.cipher != "chacha20-poly1305@openssh.com";
  if (!applies) return first;
  HostKeyIdentity pinned{first.details.host_key_algorithm, first.details.host_key_fingerprint};
  // The first connection closes with its last reference.
  remote_source_drop(first);
  SshConnectOptions again = base;
  again.cipher_override = SshCipherPreference::ChaCha20Poly1305;
  again.pinned_host_key = pinned;
  auto second = MORVA_TRY(ssh_connect(params, helper, connect_time_transfer_options(), again));
  second.details.cipher_note = std::string(kCipherNoteNoRemoteAes);
  return second;
}

Result<SshSession> connect_with_retries(const ConnectJob& job, const SshConnectParams& params,
                                        const std::filesystem::path& helper, const ConnectWorkerTiming& timing,
                                        SshConnectionDetails& details) {
  ProgressEventSink events = job.events ? ProgressEventSink(*job.events) : ProgressEventSink();
  SshConnectOptions options;
  options.cancel = job.cancel;
  options.events = job.events;
  options.timing = timing.recovery.connect;
  const FrameTiming& clock = timing.recovery.backoff;
  for (uint8_t retry = 0;;) {
    if (set(job.cancel)) return fail(connection_cancelled());
    events.send(progress::Connecting{});
    auto attempt = ssh_connect(params, helper, connect_time_transfer_options(), options);
    if (attempt) attempt = aes_fallback(std::move(*attempt), params, helper, options);
    if (attempt) {
      if (retry > 0) events.send(progress::Reconnected{});
      details = attempt->details;
      SshSession session = attempt->session;
      remote_source_drop(*attempt);
      return session;
    }
    if (retry >= kReconnectLimit || !error_is_connection_loss(attempt.error())) return fail(attempt.error());
    connection_loss_report(events, attempt.error());
    ++retry;
    auto asked_at = clock.now();
    uint64_t delay = retry_backoff_delay(events, retry, kReconnectLimit, kBackoffReasonReconnect, clock);
    auto until = asked_at + clock.backoff_unit * delay;
    for (;;) {
      if (set(job.cancel)) return fail(connection_cancelled());
      auto now = clock.now();
      if (now >= until) break;
      clock.sleeper_ref().sleep_for(std::min<std::chrono::nanoseconds>(until - now, clock.poll_period));
    }
    events.send(progress::Reconnect{retry, kReconnectLimit});
  }
}

}  // namespace

void ssh_connect_worker(ConnectJob job, const ConnectWorkerTiming& timing) {
  ConnectReply reply;
  reply.endpoint = job.endpoint;
  reply.helper_file_value = job.helper_file_value;
  reply.request = job.request;
  auto finish = [&](std::variant<Error, ConnectedOutcome> outcome) {
    reply.outcome = std::move(outcome);
    (void)job.reply.send(std::move(reply));
  };
  if (set(job.cancel)) return finish(cancelled_text());
  SshConnectParams params = ssh_connect_params_build(job.endpoint, job.secrets, job.prompts, job.cancel, timing.prompts);
  std::filesystem::path helper;
  if (!job.helper_file.empty()) {
    helper = job.helper_file;
  } else {
    if (!job.embedded_helper) return finish(Error(ErrorKind::NotFound, "SSH helper binary is not available"));
    auto materialized = job.embedded_helper();
    if (!materialized) return finish(materialized.error());
    helper = *materialized;
  }
  SshConnectionDetails details;
  auto session = connect_with_retries(job, params, helper, timing, details);
  if (!session) return finish(session.error());
  ConnectedOutcome connected{*session, std::vector<RemoteDisk>{}};
  if (set(job.cancel)) {
    connected.disks = std::unexpected(cancelled_text());
  } else {
    InventoryOptions inventory;
    inventory.recovery = timing.recovery;
    connected.disks = remote_inventory_fetch(*session, inventory);
  }
  finish(std::move(connected));
}

}  // namespace morva::ssh
