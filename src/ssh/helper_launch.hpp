// Starting a helper on a fresh exec channel of the session, directly or
// through sudo, with its capabilities check; the sudo password sources
// (remembered, the login password offered once, the page's prompt); the whole
// start-and-open of a RemoteSource with its sudo retries; and one request
// exchange on an open source.
//
// Sudo is tried with "-n" first; when sudo says a password is required, a
// password is written to its standard input ("-S -p ''"). A typed password is
// tried once; a remembered or offered one that fails leads to one prompt.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "helper_protocol/frame.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh {

inline constexpr std::string_view kSudoNeedsPassword = "sudo: a password is required";

// "LC_ALL=C /usr/bin/sudo -n -- 'h' 2>&1" and its forms.
std::string helper_start_command(const std::string& remote_directory, bool sudo, bool with_password);

// 1 to 16,384 bytes without NUL, CR or LF; else "remote sudo password is empty
// or exceeds its bound" (invalid input).
Status sudo_password_check(std::string_view password);
Result<SecretBuffer> sudo_password_prompt(const SudoPasswordPrompt& prompt, const std::string& host,
                                          const std::string& username);
// Remembered, else the login password (once), else the prompt.
Result<SecretBuffer> sudo_password_obtain(const SshSession& session);

// The sudo-password source of privileged runs on an open source: the
// remembered password (copied), else the login password (taken, once), else
// the prompt (its refusal dropped). The choice and its source (1, 2 or 3) go
// into the caller's slot, wiping what was there.
struct LastSudoPassword {
  std::optional<SecretBuffer> password;
  uint8_t source = 0;
};
std::optional<SecretBuffer> ssh_sudo_password_obtain(const SshSession& session, LastSudoPassword& last);

// Starts one helper and checks its capabilities against the session's
// architecture. The launch as a whole has 5 s.
Result<std::unique_ptr<SshExecChannel>> helper_launch(const SshSession& session, bool sudo,
                                                      const SecretBuffer* password,
                                                      const std::atomic<bool>* cancel);

// True for a helper refusal of kind permission denied ("remote helper error: ...").
bool is_helper_permission_error(const Error& error);

struct HelperRequestExecOptions {
  std::optional<RemoteDisk> disk;          // to open; none: an inventory-less source
  transfer::TransferOptions options;
  bool force_bulk = false;
  bool speed_test = false;
  CancelFlag cancel;
  bool sudo = false;
  std::optional<SecretBuffer> password;
};

Result<RemoteSource> helper_request_exec(const SshSession& session, HelperRequestExecOptions request);

// Sends a request (kinds 1, 3, 4, 7, 8, 9) and returns the payload of its reply.
Result<std::vector<uint8_t>> helper_request_exchange(RemoteSource& source, helper_protocol::FrameKind kind,
                                                     uint32_t id, std::vector<uint8_t> payload);

}  // namespace morva::ssh
