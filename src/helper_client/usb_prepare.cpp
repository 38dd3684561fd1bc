#include "helper_client/usb_prepare.hpp"

#include "core/utf8.hpp"
#include "helper_client/helper_launch.hpp"

namespace morva::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Error timed_out() { return Error(ErrorKind::TimedOut, "SSH operation timed out"); }
Error prepare_failed() { return Error(ErrorKind::PermissionDenied, "remote USB transport preparation failed"); }

Status write_all(SshExecChannel& channel, std::string_view bytes, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    if (Clock::now() >= deadline) return fail(timed_out());
    auto n = MORVA_TRY(channel.write_some(rest, milliseconds(20)));
    if (!n) continue;
    if (*n == 0) return fail(ErrorKind::WriteZero, "write zero byte into writer");
    rest = rest.subspan(*n);
  }
  return {};
}

// Reads until the channel ends (and closes) or the deadline; stdout into `out`
// up to `limit` bytes. Returns false when the deadline passed first.
Result<bool> collect(SshExecChannel& channel, std::string& out, size_t limit, Clock::time_point deadline,
                     std::string_view stop_when = {}) {
  uint8_t buf[8192];
  for (;;) {
    if (!stop_when.empty() && out.size() >= stop_when.size()) return true;
    if (Clock::now() >= deadline) return false;
    auto r = MORVA_TRY(channel.read_some(buf, milliseconds(20)));
    if (r.bytes > 0) {
      size_t fit = limit > out.size() ? limit - out.size() : 0;
      out.append(reinterpret_cast<const char*>(buf), std::min(fit, r.bytes));
      continue;
    }
    if (r.end) break;
    if (!stop_when.empty() && channel.exit_status()) return true;
  }
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left < milliseconds(0)) left = milliseconds(0);
  channel.wait_closed(left, nullptr);
  return true;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string usb_prepare_reason(std::string_view output) {
  std::string text = utf8_lossy(output);
  auto at = text.find(kUsbPrepareFailureMarker);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(text).substr(at + kUsbPrepareFailureMarker.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < rest.size() && count < 512;) {
    size_t before = i;
    auto ch = utf8_decode_at(rest, i);
    if (!ch) {
      i = before + 1;
      continue;
    }
    if (*ch < 0x20 || (*ch >= 0x7f && *ch <= 0x9f)) continue;
    kept.append(rest.substr(before, i - before));
    ++count;
  }
  return kept;
}

Result<UsbPrepareOutcome> usb_prepare_run(SshClient& client, const std::string& command, const SecretBuffer* password,
                                          const std::vector<uint8_t>& request) {
  if (request.size() > kUsbPrepareRequestMaxBytes)
    return fail(ErrorKind::InvalidInput, "USB preparation request exceeds limit");
  auto step = client.timing().step_deadline;
  auto channel = MORVA_TRY(client.exec(command, nullptr, false));
  if (password) {
    std::string line(password->view());
    line += '\n';
    auto written = write_all(*channel, line, step);
    explicit_bzero(line.data(), line.size());
    MORVA_TRY(written);
    std::string ready;
    bool in_time = MORVA_TRY(collect(*channel, ready, kUsbPrepareReadyLine.size(), Clock::now() + step,
                                     kUsbPrepareReadyLine));
    if (!in_time) return fail(timed_out());
    if (ready != kUsbPrepareReadyLine) {
      // The root copy's refusal comes where the ready line would.
      if (!ready.empty() && kRootCopyMismatchLine.starts_with(ready)) return fail(root_copy_mismatch_error());
      return UsbPrepareOutcome{UsbPrepareKind::Failed, {}};
    }
  }
  std::string frame;
  uint32_t n = static_cast<uint32_t>(request.size());
  for (int s = 24; s >= 0; s -= 8) frame += static_cast<char>((n >> s) & 0xff);
  frame.append(reinterpret_cast<const char*>(request.data()), request.size());
  MORVA_TRY(write_all(*channel, frame, step));
  MORVA_TRY(channel->end_write());
  std::string output;
  bool in_time = MORVA_TRY(collect(*channel, output, kRemoteCommandOutputLimit, Clock::now() + step));
  if (!in_time) return fail(timed_out());
  std::string err = channel->take_stderr();
  output.append(err.substr(0, kRemoteCommandOutputLimit > output.size() ? kRemoteCommandOutputLimit - output.size() : 0));
  auto status = channel->exit_status();
  if (status && *status == 0) return UsbPrepareOutcome{UsbPrepareKind::Accepted, {}};
  if (root_copy_mismatch_in(output)) return fail(root_copy_mismatch_error());
  if (!password && lower_ascii(utf8_lossy(output)).find("password is required") != std::string::npos)
    return UsbPrepareOutcome{UsbPrepareKind::PasswordRequired, {}};
  std::string reason = usb_prepare_reason(output);
  if (!reason.empty()) return UsbPrepareOutcome{UsbPrepareKind::Refused, std::string(kUsbRefusedPrefix) + reason};
  return UsbPrepareOutcome{UsbPrepareKind::Failed, {}};
}

Status usb_transport_prepare(const UsbPreparation& p) {
  SshClient& client = *p.client;
  std::string h = shell_quote(p.helper_path);
  bool root = static_cast<bool>(remote_command_run(client, "test \"$(/usr/bin/id -u)\" = 0"));
  auto finish = [](const UsbPrepareOutcome& o) -> Status {
    if (o.kind == UsbPrepareKind::Accepted) return {};
    if (o.kind == UsbPrepareKind::Refused)
      return fail(Error::with_payload(ErrorKind::Other, UsbPreparationRefused{}, o.text));
    return fail(prepare_failed());
  };
  if (root) return finish(MORVA_TRY(usb_prepare_run(client, "exec " + h + " --prepare-usb-transport", nullptr, p.request)));
  auto first = MORVA_TRY(usb_prepare_run(
      client, sudo_checked_helper_command("-n", p.helper_path, p.helper_sha256, "--prepare-usb-transport"), nullptr,
      p.request));
  if (first.kind != UsbPrepareKind::PasswordRequired) return finish(first);
  if (!p.password_provider)
    return fail(ErrorKind::PermissionDenied,
                "remote sudo authentication is required, but no password prompt is available");
  auto password = p.password_provider(p.host, p.username);
  if (!password) return fail(ErrorKind::PermissionDenied, "remote USB transport preparation was cancelled");
  MORVA_TRY(sudo_password_check(password->view()));
  return finish(MORVA_TRY(usb_prepare_run(
      client, sudo_checked_helper_command("-S -p '' -k", p.helper_path, p.helper_sha256, "--prepare-usb-transport"),
      &*password, p.request)));
}

}  // namespace morva::ssh
