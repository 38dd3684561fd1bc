// Starting a helper on a fresh exec channel of the session, directly or
// through sudo, with its capabilities check; the sudo password sources
// (remembered, the login password offered once, the page's prompt); the whole
// start-and-open of a RemoteSource with its sudo retries; and one request
// exchange on an open source.
//
// Sudo is tried with "-n" first; when sudo says a password is required, a
// password is written to its standard input ("-S -p ''"). A typed password is
// tried once; a remembered or offered one that fails leads to one prompt.
//
// Root never runs the uploaded file itself: the login user owns the remote
// folder and could put another file in its place after the upload. The one
// sudo call runs a small POSIX shell as root that copies the file into a fresh
// root-owned 0700 folder, checks the copy's SHA-256 against the helper the
// window carries (the connection's helper identity) and runs that copy; the
// folder is removed when the helper ends. A copy that does not match is not
// run: the shell prints kRootCopyMismatchLine instead of frames.
//
// The launch as a whole has the step deadline (5 s) from its beginning: the
// channel, the exec request, the password, the capabilities request and its
// reply. Its errors: "SSH session is disconnected" (not connected) once the
// connection is closed, "SSH operation timed out" (timed out) at the deadline,
// "SSH operation cancelled" (interrupted) for the per-operation cancel flag.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "helper_client/remote_source_state.hpp"
#include "helper_protocol/frame.hpp"

namespace morva::ssh {

inline constexpr std::string_view kSudoNeedsPassword = "sudo: a password is required";

inline constexpr std::string_view kRootCopyMismatchLine = "morva-ssh-helper root copy failed its SHA-256 check";

// The plain start "'h' 2>&1", or through sudo ("-n", or "-S -p ''" when a
// password is written) the checked root copy of h, `helper_sha256` being the
// 64 hexadecimal digits it must have.
std::string helper_start_command(const std::string& remote_directory, bool sudo, bool with_password,
                                 const std::string& helper_sha256);

// "LC_ALL=C /usr/bin/sudo <sudo_options> -- /bin/sh -c '<copy, check, run>'
// morva-ssh-helper 'helper_path' 'sha256' [arguments]": the helper at
// `helper_path` run as root only as a checked copy; `arguments` (already
// quoted words) follow the helper.
std::string sudo_checked_helper_command(std::string_view sudo_options, const std::string& helper_path,
                                        const std::string& helper_sha256, std::string_view arguments = {});

// True when the output (or an "invalid helper output: " text) is the root
// copy's refusal; its error: "remote helper copy for root does not match the
// uploaded helper's SHA-256; nothing was run as root" (permission denied).
bool root_copy_mismatch_in(std::string_view output);
Error root_copy_mismatch_error();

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

// True for a helper refusal (HelperRefusal) of kind permission denied.
bool is_helper_permission_error(const Error& error);

// The payload of an open whose disk is no longer in the inventory
// ("remote disk hardware identity changed since inventory; refresh inventory").
struct RemoteDiskIdentityChanged {};

struct HelperRequestExecOptions {
  std::optional<RemoteDisk> disk;          // to open; none: an inventory-less source
  TransferOptions options;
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
