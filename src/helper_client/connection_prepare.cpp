#include "helper_client/connection_prepare.hpp"

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "ssh/sftp_upload.hpp"

namespace morva::ssh {

using helper_protocol::FrameKind;
using helper_protocol::HelperFrame;

namespace {

Error cancelled() { return Error(ErrorKind::Interrupted, "SSH connection cancelled"); }

bool flag(const std::shared_ptr<std::atomic<bool>>& f) { return f && f->load(std::memory_order_acquire); }

// A step's error, or the cancel when the flag is what ended it (a receive's
// own stop keeps its text).
template <typename T>
Result<T> watched(const std::shared_ptr<std::atomic<bool>>& cancel, Result<T> r) {
  if (!r && flag(cancel) && r.error().kind() == ErrorKind::Interrupted && !r.error().template has_payload<ReceiveCancelled>())
    return fail(cancelled());
  return r;
}

Result<std::pair<SshClientPtr, size_t>> connect_with_ciphers(const ConnectionPrepareInputs& in, ObservedHostKey& seen) {
  std::optional<Error> no_common;
  for (size_t i = 0; i < in.attempts.size(); ++i) {
    if (flag(in.cancel)) return fail(cancelled());
    SshAttemptSettings s;
    s.host = in.host;
    s.port = in.port;
    s.username = in.username;
    s.cipher = in.attempts[i];
    s.host_key.host = in.host;
    s.host_key.port = in.port;
    s.host_key.known_hosts_path = in.known_hosts_path;
    s.host_key.ignore_host_key_verification = in.ignore_host_key_verification;
    s.host_key.pinned = in.pinned_host_key;
    s.host_key.prompt = in.host_key_prompt;
    s.host_key.observed = &seen;
    s.cancel = in.cancel.get();
    s.timing = in.timing;
    auto client = ssh_connect_attempt(s);
    if (client) return std::pair(std::move(*client), i);
    if (ssh_error_is_no_common_cipher(client.error())) {
      no_common = client.error();
      continue;
    }
    return fail(client.error());
  }
  if (no_common) return fail(*no_common);
  return fail(ErrorKind::Unsupported, "no supported SSH cipher");
}

Status authenticate(SshClient& client, const ConnectionPrepareInputs& in) {
  if (auto* p = in.auth.as_password()) return client.authenticate_password(p->password, in.cancel.get());
  const auto& k = *in.auth.as_private_key();
  return client.authenticate_key(k.key_path, k.passphrase ? &*k.passphrase : nullptr, in.cancel.get());
}

}  // namespace

bool ssh_error_is_no_common_cipher(const Error& error) {
  const auto& m = error.message();
  return m.find("no match for method encryption") != std::string::npos;
}

Result<helper_protocol::HelperCapabilities> helper_capabilities_check(HelperChannel& channel,
                                                                      const std::string& architecture,
                                                                      const ProgressEventSink& events,
                                                                      const std::atomic<bool>* cancel) {
  MORVA_TRY(helper_frame_send(channel, HelperFrame{FrameKind::Capabilities, 1, {}}));
  auto frame = MORVA_TRY(helper_frame_receive(channel, events, cancel));
  if (frame.id != 1 || frame.kind != FrameKind::CapabilitiesReply)
    return fail(ErrorKind::InvalidData, "remote helper returned invalid capability data");
  auto caps = MORVA_TRY(helper_capabilities_decode(frame.payload));
  std::string expected = architecture == "armv7l" ? "arm" : architecture;
  if (caps.architecture != expected)
    return fail(ErrorKind::InvalidData, "remote helper returned invalid architecture capability");
  return caps;
}

Result<PreparedConnection> connection_prepare(ConnectionPrepareInputs in) {
  if (flag(in.cancel)) return fail(cancelled());
  ObservedHostKey seen;
  auto [client, attempt] = MORVA_TRY(connect_with_ciphers(in, seen));
  MORVA_TRY(watched(in.cancel, authenticate(*client, in)));
  if (flag(in.cancel)) return fail(cancelled());

  auto key = seen.get();
  if (!key) return fail(ErrorKind::PermissionDenied, "SSH host key was not verified");
  PreparedConnection out;
  out.details.host = in.host;
  out.details.host_key_algorithm = key->algorithm;
  out.details.host_key_fingerprint = key->fingerprint;
  out.details.cipher = std::string(*ssh_cipher_wire_name(in.attempts[attempt]));
  if (attempt > 0) out.details.cipher_note = std::string(kCipherNoteFallback);
  out.details.port = in.port;
  in.events.send(progress::Authenticated{out.details});

  const std::atomic<bool>* cancel = in.cancel.get();
  auto system = watched(in.cancel, remote_command_run(
                                       *client, "test \"$(uname -s)\" = Linux && test \"$(uname -m)\" = " +
                                                    shell_quote(in.architecture), cancel));
  if (!system) {
    if (system.error().kind() == ErrorKind::Interrupted || error_is_connection_loss(system.error()))
      return fail(system.error());
    return fail(ErrorKind::Unsupported, "remote Linux architecture does not match the supplied helper binary");
  }
  std::string q = shell_quote(in.remote_directory);
  MORVA_TRY(watched(in.cancel, remote_command_run(*client, "mkdir -m 700 -- " + q, cancel)));
  in.events.send(progress::HelperUpload{});
  MORVA_TRY(watched(in.cancel, sftp_upload_file(*client, in.helper_path, in.remote_directory + "/helper", cancel,
                                                cancelled())));
  MORVA_TRY(watched(in.cancel, remote_command_run(*client, "chmod 700 -- " + q + "/helper", cancel)));
  in.events.send(progress::HelperUploaded{});

  // The helper as the login user; sudo comes only when an operation is refused.
  auto channel = MORVA_TRY(watched(in.cancel, client->exec(q + "/helper 2>&1", cancel)));
  if (flag(in.cancel)) return fail(cancelled());
  out.capabilities = MORVA_TRY(helper_capabilities_check(*channel, in.architecture, in.events, cancel));
  in.events.send(progress::HelperReady{});

  MORVA_TRY(helper_frame_send(*channel, HelperFrame{FrameKind::Inventory, 2, {}}));
  auto reply = helper_frame_receive(*channel, in.events, cancel);
  if (!reply) return fail(reply.error());
  auto accepted = helper_response_expect(std::move(*reply), FrameKind::InventoryReply, 2);
  if (!accepted) {
    if (accepted.error().kind() != ErrorKind::PermissionDenied) return fail(accepted.error());
  } else {
    out.disks = inventory_screen(MORVA_TRY(inventory_reply_decode(accepted->payload))).listed;
  }
  out.client = std::move(client);
  out.channel = std::move(channel);
  out.next_request_id = 3;
  return out;
}

}  // namespace morva::ssh
