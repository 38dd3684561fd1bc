#include "helper_client/ssh_connect.hpp"

#include "helper_client/connection_prepare.hpp"
#include "ssh/helper_materialize.hpp"

namespace morva::ssh {

Result<RemoteSource> ssh_connect(const SshConnectParams& params, const std::filesystem::path& helper_binary,
                                 const TransferOptions& options, const SshConnectOptions& connect) {
  MORVA_TRY(transfer_options_validate(options));
  MORVA_TRY(ssh_connect_params_check(params));
  MORVA_TRY(helper_file_check(helper_binary));
  auto architecture = MORVA_TRY(helper_elf_architecture(helper_binary));
  auto remote_directory =
      MORVA_TRY(remote_helper_directory_new(connect.random ? *connect.random : platform::system_random()));

  ProgressEventSink events = connect.events ? ProgressEventSink(*connect.events) : ProgressEventSink();
  ConnectionPrepareInputs in;
  in.attempts = ssh_cipher_attempts(connect.cipher_override.value_or(params.cipher));
  in.host = params.host;
  in.port = params.port;
  in.username = params.username;
  in.auth = params.auth.clone();
  in.known_hosts_path = params.known_hosts_path;
  in.ignore_host_key_verification = params.ignore_host_key_verification;
  in.pinned_host_key = connect.pinned_host_key;
  in.host_key_prompt = params.host_key_prompt;
  in.helper_path = helper_binary;
  in.architecture = architecture;
  in.remote_directory = remote_directory;
  in.events = events;
  in.cancel = connect.cancel;
  in.timing = connect.timing.client;
  auto prepared = MORVA_TRY(connection_prepare(std::move(in)));

  // The session around the prepared connection.
  SshIdentityInputs id_in{params.host, params.username, params.port, params.known_hosts_path.string(),
                          params.ignore_host_key_verification, params.cipher};
  auto identity = ssh_endpoint_identity_build(id_in, params.auth, helper_binary.string());
  if (!identity) {
    (void)prepared.client->disconnect("SSH session closed", std::chrono::seconds(2));
    return fail(identity.error());
  }
  SshConnection::Parts parts;
  parts.client = prepared.client;
  parts.events = events;
  parts.remote_directory = remote_directory;
  parts.capabilities = prepared.capabilities;
  parts.details = prepared.details;
  parts.host = params.host;
  parts.username = params.username;
  parts.identity = std::move(*identity);
  if (auto* p = params.auth.as_password()) parts.login_password.emplace(p->password.clone());
  parts.sudo_prompt = params.sudo_password_prompt;
  parts.confirmation_prompt = params.confirmation_prompt;
  parts.health_period = connect.timing.health_period;
  auto connection = MORVA_TRY(SshConnection::build(std::move(parts)));

  auto shared = std::make_shared<SshSessionShared>();
  shared->helper_binary_path = helper_binary;
  shared->reconnect_params.emplace(params.clone());
  RemoteSource source;
  source.session = SshSession{connection, shared, params.cancel};
  source.helper_channel = std::move(prepared.channel);
  source.details = prepared.details;
  source.capabilities = prepared.capabilities;
  source.disk_list = std::move(prepared.disks);
  source.next_request_id = prepared.next_request_id;
  source.cancel_flag = connect.cancel ? connect.cancel : params.cancel ? params.cancel : std::make_shared<std::atomic<bool>>(false);
  return source;
}

}  // namespace morva::ssh
