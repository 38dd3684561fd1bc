#include "helper_client/helper_launch.hpp"

#include <thread>

#include "core/ascii.hpp"
#include "helper_client/connection_prepare.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"

namespace morva::ssh {

using helper_protocol::FrameKind;
using helper_protocol::HelperFrame;
using Clock = std::chrono::steady_clock;

namespace {

// Runs as root with $1 the uploaded helper and $2 the SHA-256 it must have;
// further arguments go to the helper. Everything it prints reaches the
// client's channel, where the helper's frames are expected.
std::string root_copy_script() {
  return "umask 077\n"
         "mismatch() { echo '" + std::string(kRootCopyMismatchLine) + "'; exit 126; }\n"
         "[ -f \"$1\" ] && [ ! -h \"$1\" ] || mismatch\n"
         "d=$(mktemp -d /tmp/morva-ssh-root-XXXXXXXXXX) || exit 125\n"
         "trap 'rm -rf -- \"$d\"' EXIT\n"
         "trap 'exit 129' HUP\n"
         "trap 'exit 143' TERM\n"
         "head -c 33554433 < \"$1\" > \"$d/helper\" || exit 125\n"
         "s=$(sha256sum < \"$d/helper\") || exit 125\n"
         "[ \"${s%% *}\" = \"$2\" ] || mismatch\n"
         "chmod 700 \"$d/helper\"\n"
         "shift 2\n"
         "\"$d/helper\" \"$@\"\n";
}

}  // namespace

std::string sudo_checked_helper_command(std::string_view sudo_options, const std::string& helper_path,
                                        const std::string& helper_sha256, std::string_view arguments) {
  std::string command = "LC_ALL=C /usr/bin/sudo ";
  command += sudo_options;
  command += " -- /bin/sh -c ";
  command += shell_quote(root_copy_script());
  command += " morva-ssh-helper ";
  command += shell_quote(helper_path);
  command += ' ';
  command += shell_quote(helper_sha256);
  if (!arguments.empty()) {
    command += ' ';
    command += arguments;
  }
  return command;
}

std::string helper_start_command(const std::string& remote_directory, bool sudo, bool with_password,
                                 const std::string& helper_sha256) {
  const std::string helper = remote_directory + "/helper";
  if (!sudo) return shell_quote(helper) + " 2>&1";
  return sudo_checked_helper_command(with_password ? "-S -p ''" : "-n", helper, helper_sha256) + " 2>&1";
}

bool root_copy_mismatch_in(std::string_view output) {
  return output.find(kRootCopyMismatchLine) != std::string_view::npos;
}

Error root_copy_mismatch_error() {
  return Error(ErrorKind::PermissionDenied,
               "remote helper copy for root does not match the uploaded helper's SHA-256; nothing was run as root");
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

namespace {

Error session_disconnected() { return Error(ErrorKind::NotConnected, "SSH session is disconnected"); }

// What every step of one launch observes, in the order the launch tests it:
// the connection's close, the launch's deadline, the per-operation cancel.
class LaunchWatch {
 public:
  LaunchWatch(SshConnection& connection, const std::atomic<bool>* cancel)
      : connection_(connection), cancel_(cancel),
        deadline_(Clock::now() + connection.client().timing().step_deadline) {}

  Clock::time_point deadline() const { return deadline_; }
  std::chrono::milliseconds left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  Status check() const {
    if (closed()) return fail(session_disconnected());
    if (Clock::now() >= deadline_) return fail(ErrorKind::TimedOut, "SSH operation timed out");
    if (cancel_ && cancel_->load(std::memory_order_acquire))
      return fail(ErrorKind::Interrupted, "SSH operation cancelled");
    return {};
  }

  // A step's error as the launch reports it. A channel that ended because
  // the transport went away is told apart from a helper that ended: the
  // client's owner thread marks the transport closed right after it has
  // finished the channels, so a lost-connection error waits a moment for it.
  Error mapped(Error error) const {
    if (error_is_connection_loss(error) && error.kind() != ErrorKind::TimedOut) {
      const auto grace = std::min(Clock::now() + std::chrono::milliseconds(50), deadline_);
      while (!closed() && Clock::now() < grace) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (closed()) return session_disconnected();
    if (error.kind() == ErrorKind::Interrupted && cancel_ && cancel_->load(std::memory_order_acquire))
      return Error(ErrorKind::Interrupted, "SSH operation cancelled");
    return error;
  }

  template <typename T>
  Result<T> watched(Result<T> r) const {
    if (!r) return fail(mapped(std::move(r).error()));
    return r;
  }

  bool closed() const { return connection_.close_signalled() || connection_.client().is_closed(); }

 private:
  SshConnection& connection_;
  const std::atomic<bool>* cancel_;
  Clock::time_point deadline_;
};

Status password_write(SshExecChannel& channel, const SecretBuffer& password, const LaunchWatch& watch) {
  std::string line(password.view());
  line += '\n';
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  Status written;
  while (!rest.empty()) {
    if (auto stop = watch.check(); !stop) {
      written = stop;
      break;
    }
    auto n = channel.write_some(rest, std::min(watch.left(), std::chrono::milliseconds(20)));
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
  return written;
}

Result<HelperFrame> capabilities_exchange(SshExecChannel& channel, const SshConnection& connection,
                                          const LaunchWatch& watch, const std::atomic<bool>* cancel) {
  FrameTiming send_timing;
  send_timing.step_deadline = watch.left();
  MORVA_CHECK(helper_frame_send(channel, HelperFrame{FrameKind::Capabilities, 1, {}}, send_timing));
  ReceiveGuard guard;
  guard.cancel = cancel;
  guard.cancel_message = "SSH operation cancelled";
  guard.deadline = watch.deadline();
  return helper_frame_read(channel, helper_protocol::kFramePayloadLimit, connection.events(), guard);
}

}  // namespace

Result<std::unique_ptr<SshExecChannel>> helper_launch(const SshSession& session, bool sudo,
                                                      const SecretBuffer* password,
                                                      const std::atomic<bool>* cancel) {
  auto c = session.current();
  const LaunchWatch watch(*c, cancel);
  MORVA_CHECK(watch.check());
  auto command = helper_start_command(c->remote_directory(), sudo, password != nullptr, c->identity().helper_identity);
  auto channel = MORVA_TRY(watch.watched(c->client().exec(command, cancel, true, watch.left())));
  if (password) MORVA_CHECK(watch.watched(password_write(*channel, *password, watch)));
  MORVA_CHECK(watch.check());
  auto received = watch.watched(capabilities_exchange(*channel, *c, watch, cancel));
  if (!received) {
    if (sudo && root_copy_mismatch_in(received.error().message())) return fail(root_copy_mismatch_error());
    return fail(std::move(received).error());
  }
  const HelperFrame& frame = *received;
  if (frame.id != 1 || frame.kind != FrameKind::CapabilitiesReply)
    return fail(ErrorKind::InvalidData, "invalid helper capabilities response");
  auto caps = MORVA_TRY(helper_capabilities_decode(frame.payload));
  if (caps.architecture != c->capabilities().architecture)
    return fail(ErrorKind::InvalidData, "remote helper architecture changed");
  // A reply that came in time counts; only a closed connection undoes it.
  if (watch.closed()) return fail(session_disconnected());
  return channel;
}

bool is_helper_permission_error(const Error& error) {
  return error.kind() == ErrorKind::PermissionDenied && error.has_payload<HelperRefusal>();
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
  // Only a disk that may be listed can be the one opened.
  source.disk_list = inventory_screen(MORVA_TRY(inventory_reply_decode(payload))).listed;
  const RemoteDisk* match = nullptr;
  for (const auto& d : source.disk_list) {
    if (!remote_disk_identity_eq(d, *req.disk)) continue;
    if (match)
      return fail(ErrorKind::InvalidData, "remote disk hardware identity is ambiguous after inventory refresh");
    match = &d;
  }
  if (!match)
    return fail(Error::with_payload(ErrorKind::InvalidData, RemoteDiskIdentityChanged{},
                                    "remote disk hardware identity changed since inventory; refresh inventory"));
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
    MORVA_TRY(transfer_options_validate(req.options));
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
