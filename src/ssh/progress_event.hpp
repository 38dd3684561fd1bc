// The progress events the SSH transport sends to the page, and the optional
// sender they go through.
//
// Each event is one alternative of SshProgressEvent; its index is the event's
// kind number (0 Connecting ... 17 SshRecoveryCause, 18 a disk the inventory
// refused to list), so
// ssh_progress_event_kind() gives the number the page's log switches on. A
// ProgressEventSink made without a sender discards what it is given; sending
// never blocks (the page's channel is unbounded) and never fails the caller.
//
// Not here: the page's texts for the events (the SSH page).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.hpp"

namespace morva::ssh {

// What one connection was opened with, as the page shows it.
struct SshConnectionDetails {
  std::string host;
  std::string host_key_algorithm;
  std::string host_key_fingerprint;
  std::string cipher;
  std::optional<std::string> cipher_note;
  uint16_t port = 0;
  bool operator==(const SshConnectionDetails&) const = default;
};

namespace progress {
struct Connecting {};
struct Authenticated {
  SshConnectionDetails details;
};
struct HelperUpload {};
struct HelperUploaded {};
struct HelperReady {};
struct InventoryStarted {};
struct InventoryCompleted {
  uint64_t disks = 0;
};
struct PrivilegeRequired {};
struct SudoAuthentication {};
struct SudoAuthenticated {};
struct PrivilegeDenied {};
struct Disconnected {};
struct ReadRetry {
  uint8_t attempt = 0;
  uint8_t limit = 0;
};
// Reason 0: a stalled read; 1: a reconnect.
struct RetryBackoff {
  std::chrono::steady_clock::time_point at;
  uint64_t delay_seconds = 0;
  uint8_t reason = 0;
  uint8_t attempt = 0;
  uint8_t limit = 0;
};
struct Receive {};
struct Reconnect {
  uint8_t attempt = 0;
  uint8_t limit = 0;
};
struct Reconnected {};
// At most 4,096 characters.
struct RecoveryCause {
  std::shared_ptr<const std::string> text;
};
// A disk of the helper's inventory that is not listed: the event-log line.
struct InventoryDiskRefused {
  std::string text;
};
}  // namespace progress

inline constexpr uint8_t kBackoffReasonStalledRead = 0;
inline constexpr uint8_t kBackoffReasonReconnect = 1;
inline constexpr size_t kRecoveryCauseMaxChars = 4096;

using SshProgressEvent =
    std::variant<progress::Connecting, progress::Authenticated, progress::HelperUpload, progress::HelperUploaded,
                 progress::HelperReady, progress::InventoryStarted, progress::InventoryCompleted,
                 progress::PrivilegeRequired, progress::SudoAuthentication, progress::SudoAuthenticated,
                 progress::PrivilegeDenied, progress::Disconnected, progress::ReadRetry, progress::RetryBackoff,
                 progress::Receive, progress::Reconnect, progress::Reconnected, progress::RecoveryCause,
                 progress::InventoryDiskRefused>;

// The event's kind number, 0 to 18.
inline uint8_t ssh_progress_event_kind(const SshProgressEvent& event) {
  return static_cast<uint8_t>(event.index());
}

// A recovery-cause event holding at most the first 4,096 characters of `text`.
SshProgressEvent recovery_cause_event(std::string_view text);

class ProgressEventSink {
 public:
  ProgressEventSink() = default;
  explicit ProgressEventSink(Sender<SshProgressEvent> sender) : sender_(std::move(sender)) {}

  // Hands the event to the page; discarded without a sender or a receiver.
  void send(SshProgressEvent event) const {
    if (sender_) (void)sender_->send(std::move(event));
  }
  bool has_sender() const { return sender_.has_value(); }

 private:
  mutable std::optional<Sender<SshProgressEvent>> sender_;
};

}  // namespace morva::ssh
