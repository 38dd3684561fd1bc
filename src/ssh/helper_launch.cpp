#include "ssh/helper_launch.hpp"

#include "core/ascii.hpp"
#include "ssh/connection_prepare.hpp"
#include "ssh/helper_frame_io.hpp"
#include "ssh/helper_payload_codec.hpp"

namespace morva::ssh {

using helper_protocol::FrameKind;
using helper_protocol::HelperFrame;
using Clock = std::chrono::steady_clock;

std::string helper_start_command(const std::string& remote_directory, bool sudo, bool with_password) {
  std::string h = shell_quote(remote_directory + "/helper");
  if (!sudo) return h + " 2>&1";
  if (!with_password) return "LC_ALL=C /usr/bin/sudo -n -- " + h + " 2>&1";
  return "LC_ALL=C /usr/bin/sudo -S -p '' -- " + h + " 2>&1";
}

Status sudo_password_check(std::string_view password) {
  if (password.empty() || password.size() > kSshPasswordMaxBytes ||
      password.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "remote sudo password is empty or exceeds its bound");
  return {};
}

Result<SecretBuffer> sudo_password_prompt(const SudoPasswordPrompt& prompt, const std::string& host,
                                          const std::string& username) {
  std::optional<SecretBuffer> answer;
  if (prompt) answer = prompt(SudoPasswordRequest{host, username});
  if (!answer) return fail(ErrorKind::PermissionDenied, "remote sudo authentication was cancelled");
  MORVA_TRY(sudo_password_check(answer->view()));
  return std::move(*answer);
}

Result<SecretBuffer> sudo_password_obtain(const SshSession& session) {
  MORVA_TRY(session_require_connected(session));
  auto c = session.current();
  c->events().send(progress::SudoAuthentication{});
  if (auto remembered = c->remembered_sudo_password()) return std::move(*remembered);
  if (auto login = c->take_login_password()) return std::move(*login);
  if (!c->sudo_password_prompt()) {
    c->events().send(progress::PrivilegeDenied{});
    return fail(ErrorKind::PermissionDenied, "remote sudo password is required");
  }
  auto typed = sudo_password_prompt(c->sudo_password_prompt(), c->host(), c->username());
  if (!typed) c->events().send(progress::PrivilegeDenied{});
  return typed;
}

std::optional<SecretBuffer> ssh_sudo_password_obtain(const SshSession& session, LastSudoPassword& last) {
  auto c = session.current();
  std::optional<SecretBuffer> chosen;
  uint8_t source = 0;
  if ((chosen = c->remembered_sudo_password())) {
    source = 1;
  } else if ((chosen = c->take_login_password())) {
    source = 2;
  } else if (c->sudo_password_prompt()) {
    auto typed = sudo_password_prompt(c->sudo_password_prompt(), c->host(), c->username());
    if (typed) {
      chosen = std::move(*typed);
      source = 3;
    }
  }
  if (!chosen) return std::nullopt;
  last.password.emplace(chosen->clone());
  last.source = source;
  return chosen;
}

Result<std::unique_ptr<SshExecChannel>> helper_launch(const SshSession& session, bool sudo,
                                                      const SecretBuffer* password,
                                                      const std::atomic<bool>* cancel) {
  auto c = session.current();
  if (c->close_signalled()) return fail(ErrorKind::NotConnected, "SSH session is disconnected");
  auto start = Clock::now();
  auto limit = c->client().timing().step_deadline;
  auto command = helper_start_command(c->remote_directory(), sudo, password != nullptr);
  auto channel = MORVA_TRY(c->client().exec(command, cancel, true, limit));
  if (password) {
    std::string line(password->view());
    line += '\n';
    std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    Status written;
    while (!rest.empty()) {
      auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left <= std::chrono::milliseconds(0)) {
        written = fail(ErrorKind::TimedOut, "SSH operation timed out");
        break;
      }
      auto n = channel->write_some(rest, std::min(left, std::chrono::milliseconds(20)));
      if (!n) {
        written = fail(n.error());
        break;
      }
      if (*n && **n == 0) {
        written = fail(ErrorKind::WriteZero, "write zero byte into writer");
        break;
      }
      if (*n) rest = rest.subspan(**n);
    }
    explicit_bzero(line.data(), line.size());
    if (!written) return fail(written.error());
  }
  MORVA_TRY(helper_frame_send(*channel, HelperFrame{FrameKind::Capabilities, 1, {}}));
  auto frame = MORVA_TRY(helper_frame_receive(*channel, c->events(), cancel));
  if (frame.id != 1 || frame.kind != FrameKind::CapabilitiesReply)
    return fail(ErrorKind::InvalidData, "invalid helper capabilities response");
  auto caps = MORVA_TRY(helper_capabilities_decode(frame.payload));
  if (caps.architecture != c->capabilities().architecture)
    return fail(ErrorKind::InvalidData, "remote helper architecture changed");
  if (c->close_signalled()) return fail(ErrorKind::NotConnected, "SSH session is disconnected");
  return channel;
}

bool is_helper_permission_error(const Error& error) {
  return error.kind() == ErrorKind::PermissionDenied && error.message().starts_with("remote helper error: ");
}

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool says_password_required(const Error& e) {
  std::string t = trimmed(e.message());
  if (t == "invalid helper output: " + std::string(kSudoNeedsPassword)) return true;
  std::string tail = ": " + std::string(kSudoNeedsPassword);
  return t.size() > 29 && t.ends_with(tail);
}

bool says_password_rejected(const Error& e) {
  std::string lower = e.message();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("sudo: a password is required") != std::string::npos ||
         lower.find("sudo: 1 incorrect password attempt") != std::string::npos ||
         lower.find("sorry, try again") != std::string::npos;
}

Result<RemoteSource> open_through(const SshSession& session, HelperRequestExecOptions& req,
                                  std::unique_ptr<SshExecChannel> channel) {
  auto c = session.current();
  RemoteSource source;
  source.session = session;
  source.helper_channel = std::move(channel);
  source.details = c->details();
  source.capabilities = c->capabilities();
  source.cancel_flag = req.cancel ? req.cancel : session.cancel ? session.cancel : std::make_shared<std::atomic<bool>>(false);
  source.read_length = req.options.chunk_size;
  source.compression_level = req.options.compression_level;
  source.compression = static_cast<uint8_t>(req.options.compression);
  source.checksum = req.options.checksum;
  source.resolved_compression = source.compression == 0 ? 255 : source.compression;
  source.next_request_id = 2;
  source.force_bulk = req.force_bulk;
  source.last_activity = std::chrono::steady_clock::now();
  if (req.speed_test || !req.disk) return source;
  auto payload = MORVA_TRY(helper_request_exchange(source, FrameKind::Inventory, 2, {}));
  source.disk_list = MORVA_TRY(inventory_reply_decode(payload));
  const RemoteDisk* match = nullptr;
  for (const auto& d : source.disk_list) {
    if (!remote_disk_identity_eq(d, *req.disk)) continue;
    if (match)
      return fail(ErrorKind::InvalidData, "remote disk hardware identity is ambiguous after inventory refresh");
    match = &d;
  }
  if (!match) return fail(ErrorKind::InvalidData, "remote disk hardware identity changed since inventory; refresh inventory");
  if (req.force_bulk && !(match->connection && match->connection->active_transport == UsbTransport::BulkOnly))
    return fail(ErrorKind::PermissionDenied,
                "remote USB disk did not return as the same uniquely identified Bulk-Only device");
  if (match->connection && match->connection->bus == ConnectionBus::Usb && match->connection->usb_speed_kbps &&
      *match->connection->usb_speed_kbps <= 480000) {
    if (!c->confirmation_prompt())
      return fail(ErrorKind::PermissionDenied, "USB 2.0-or-slower source requires explicit confirmation");
    SlowSourceConfirmation ask;
    ask.host = c->host();
    ask.model = match->model;
    ask.serial = match->serial;
    ask.link_speed_kbps = *match->connection->usb_speed_kbps;
    if (match->connection->active_transport)
      ask.active_transport = std::string(usb_transport_word(*match->connection->active_transport));
    if (!c->confirmation_prompt()(ask))
      return fail(ErrorKind::PermissionDenied, "USB 2.0-or-slower source was not confirmed");
  }
  auto request = MORVA_TRY(remote_disk_request_encode(*match));
  auto opened_payload = MORVA_TRY(helper_request_exchange(source, FrameKind::OpenDevice, 3, std::move(request)));
  auto opened = MORVA_TRY(device_opened_decode(opened_payload));
  auto sector = opened.logical_sector_bytes;
  if (sector == 0 || (sector & (sector - 1)) != 0 || opened.size_bytes == 0)
    return fail(ErrorKind::InvalidData, "remote helper returned invalid device geometry");
  source.device = opened;
  source.size_bytes = opened.size_bytes;
  source.sector_alignment = opened.logical_sector_bytes;
  source.next_request_id = 4;
  return source;
}

}  // namespace

Result<RemoteSource> helper_request_exec(const SshSession& session, HelperRequestExecOptions req) {
  for (;;) {
    MORVA_TRY(session_require_connected(session));
    MORVA_TRY(transfer::transfer_options_validate(req.options));
    const std::atomic<bool>* cancel = req.cancel ? req.cancel.get() : session.cancel.get();
    auto c = session.current();
    auto launched = helper_launch(session, req.sudo, req.password ? &*req.password : nullptr, cancel);
    if (!launched) {
      const Error& e = launched.error();
      if (req.sudo && !req.password && says_password_required(e)) {
        req.password = MORVA_TRY(sudo_password_obtain(session));
        continue;
      }
      if (req.sudo && req.password && says_password_rejected(e)) {
        bool had_remembered = c->remembered_sudo_password().has_value();
        c->sudo_password_forget();
        bool offered = c->core()->offered_password.exchange(false);
        if ((had_remembered || offered) && c->sudo_password_prompt()) {
          req.password = MORVA_TRY(sudo_password_prompt(c->sudo_password_prompt(), c->host(), c->username()));
          // A typed password is tried once: the next rejection ends here.
          c->core()->offered_password.store(false);
          continue;
        }
        c->events().send(progress::PrivilegeDenied{});
        return fail(ErrorKind::PermissionDenied, "remote sudo authentication failed");
      }
      return fail(e);
    }
    if (req.sudo) {
      if (req.password) c->sudo_password_remember(*req.password);
      c->events().send(progress::SudoAuthenticated{});
    }
    if (auto live = session_require_connected(session); !live) {
      (*launched)->close();
      return fail(live.error());
    }
    return open_through(session, req, std::move(*launched));
  }
}

Result<std::vector<uint8_t>> helper_request_exchange(RemoteSource& source, FrameKind kind, uint32_t id,
                                                     std::vector<uint8_t> payload) {
  if (!source.helper_channel) return fail(ErrorKind::NotConnected, "SSH channel is closed");
  FrameKind expected;
  switch (kind) {
    case FrameKind::SourceStat: expected = FrameKind::SourceStatReply; break;
    case FrameKind::Inventory: expected = FrameKind::InventoryReply; break;
    case FrameKind::OpenDevice: expected = FrameKind::DeviceOpened; break;
    case FrameKind::SpeedTest: expected = FrameKind::SpeedTestStarted; break;
    case FrameKind::StreamDevice:
    case FrameKind::StreamDeviceContinuous: expected = FrameKind::StreamAccepted; break;
    default: return fail(ErrorKind::InvalidInput, "unsupported helper request");
  }
  auto events = source.session.current()->events();
  MORVA_TRY(helper_frame_send(*source.helper_channel, HelperFrame{kind, id, std::move(payload)}));
  auto frame = MORVA_TRY(helper_frame_receive(*source.helper_channel, events, source.cancel_flag.get()));
  auto accepted = MORVA_TRY(helper_response_expect(std::move(frame), expected, id));
  return std::move(accepted.payload);
}

}  // namespace morva::ssh
