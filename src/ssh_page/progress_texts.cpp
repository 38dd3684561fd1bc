#include "ssh_page/progress_texts.hpp"

#include <cstdio>

#include "core/utf8.hpp"
#include "ssh_page/secrets_text.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ssh_page/transfer_start.hpp"

namespace morva::ssh_page {
namespace {

using page_parts::EventLevel;
constexpr std::size_t kCausePieceChars = 240;

std::string n_of_m(std::uint8_t n, std::uint8_t m) { return std::to_string(n) + "/" + std::to_string(m); }

struct TextsOf {
  EventTexts operator()(const ssh::progress::Connecting&) const {
    return {"Connecting", "Starting SSH connection.", EventLevel::Info, "Connecting\u2026"};
  }
  EventTexts operator()(const ssh::progress::Authenticated&) const {
    return {"Authenticated", "SSH authentication succeeded.", EventLevel::Info, "Authenticated"};
  }
  EventTexts operator()(const ssh::progress::HelperUpload&) const {
    return {"Helper upload", "Uploading the verified remote helper.", EventLevel::Info,
            "Uploading remote helper\u2026"};
  }
  EventTexts operator()(const ssh::progress::HelperUploaded&) const {
    return {"Helper uploaded", "Remote helper upload completed.", EventLevel::Info, "Checking remote helper\u2026"};
  }
  EventTexts operator()(const ssh::progress::HelperReady&) const {
    return {"Helper ready", "The remote helper passed its capability check.", EventLevel::Info, "Connected"};
  }
  EventTexts operator()(const ssh::progress::InventoryStarted&) const {
    return {"Inventory", "Remote disk discovery started.", EventLevel::Info, "Reading remote disk information\u2026"};
  }
  EventTexts operator()(const ssh::progress::InventoryCompleted& e) const {
    return {"Inventory", "Remote disk discovery completed: " + std::to_string(e.disks) + " disks found.",
            EventLevel::Info, "Connected"};
  }
  EventTexts operator()(const ssh::progress::PrivilegeRequired&) const {
    return {"Privilege required", "Read-only disk access needs elevated privileges.", EventLevel::Warning,
            "Authorizing read-only disk access\u2026"};
  }
  EventTexts operator()(const ssh::progress::SudoAuthentication&) const {
    return {"Sudo authentication", "Starting the requested read-only privileged operation.", EventLevel::Info,
            "Authorizing read-only disk access\u2026"};
  }
  EventTexts operator()(const ssh::progress::SudoAuthenticated&) const {
    return {"Sudo authenticated", "Read-only privileged access was accepted.", EventLevel::Info, "Connected"};
  }
  EventTexts operator()(const ssh::progress::PrivilegeDenied&) const {
    return {"Privilege denied", "Read-only disk access was denied; no disk was opened.", EventLevel::Error,
            "Read-only access denied"};
  }
  EventTexts operator()(const ssh::progress::Disconnected&) const {
    return {"Disconnected", "The SSH session closed.", EventLevel::Info, "Disconnected"};
  }
  EventTexts operator()(const ssh::progress::ReadRetry& e) const {
    const std::string nm = n_of_m(e.attempt, e.limit);
    return {"SSH read retry", "No bytes received for 5 seconds; retry " + nm + ". Partial data retained.",
            EventLevel::Warning, "Read stalled for 5 seconds \u2014 retry " + nm};
  }
  EventTexts operator()(const ssh::progress::RetryBackoff& e) const {
    const std::string kind = e.reason == ssh::kBackoffReasonReconnect ? "reconnect" : "read";
    const std::string text =
        "Waiting " + std::to_string(e.delay_seconds) + "s before " + kind + " retry " + n_of_m(e.attempt, e.limit);
    return {"SSH retry backoff", text + ".", EventLevel::Warning, text};
  }
  EventTexts operator()(const ssh::progress::Receive&) const {
    return {"SSH receive", "Receiving data again; read retry counter reset.", EventLevel::Info,
            "Receiving data \u2014 read retry counter reset"};
  }
  EventTexts operator()(const ssh::progress::Reconnect& e) const {
    const std::string nm = n_of_m(e.attempt, e.limit);
    return {"SSH reconnect", "Reconnecting: retry " + nm + "; verifying the host key and remote helper.",
            EventLevel::Warning, "Reconnecting \u2014 retry " + nm};
  }
  EventTexts operator()(const ssh::progress::Reconnected&) const {
    return {"SSH reconnected",
            "Connected; reconnect retry counter reset. Revalidating the read-only source before continuing.",
            EventLevel::Info, "Connected \u2014 reconnect retry counter reset"};
  }
  EventTexts operator()(const ssh::progress::RecoveryCause& e) const {
    return {"SSH recovery cause", e.text ? *e.text : std::string(), EventLevel::Error, "Connected"};
  }
};

std::string seconds_one_decimal(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// A lost connection or a stalled read holds the link down until the session
// is back or bytes arrive again.
bool link_waiting_after(bool waiting, const ssh::SshProgressEvent& event) {
  if (std::holds_alternative<ssh::progress::RecoveryCause>(event) ||
      std::holds_alternative<ssh::progress::RetryBackoff>(event) ||
      std::holds_alternative<ssh::progress::ReadRetry>(event) ||
      std::holds_alternative<ssh::progress::Reconnect>(event))
    return true;
  if (std::holds_alternative<ssh::progress::Reconnected>(event) ||
      std::holds_alternative<ssh::progress::Receive>(event))
    return false;
  return waiting;
}

// The events whose stage is where the session stays once the work ends.
bool stage_is_an_outcome(const ssh::SshProgressEvent& event) {
  return std::holds_alternative<ssh::progress::HelperReady>(event) ||
         std::holds_alternative<ssh::progress::InventoryCompleted>(event) ||
         std::holds_alternative<ssh::progress::SudoAuthenticated>(event) ||
         std::holds_alternative<ssh::progress::PrivilegeDenied>(event) ||
         std::holds_alternative<ssh::progress::Reconnected>(event);
}

}  // namespace

EventTexts ssh_progress_event_texts(const ssh::SshProgressEvent& event) { return std::visit(TextsOf{}, event); }

void ssh_progress_event_apply(SshPage& page, const ssh::SshProgressEvent& event) {
  const auto* backoff = std::get_if<ssh::progress::RetryBackoff>(&event);
  const bool backoff_reconnect = backoff && backoff->reason == ssh::kBackoffReasonReconnect;
  if (backoff)
    page.retry_countdown =
        RetryCountdown{backoff->at, backoff->delay_seconds, backoff_reconnect, backoff->attempt, backoff->limit};
  else
    page.retry_countdown.reset();
  const auto* reconnect = std::get_if<ssh::progress::Reconnect>(&event);
  if (reconnect) page.reconnect_retry = {true, reconnect->attempt, reconnect->limit};
  if (backoff_reconnect) page.reconnect_retry = {true, backoff->attempt, backoff->limit};
  if (std::holds_alternative<ssh::progress::Reconnected>(event)) page.reconnect_retry.active = false;
  page.link_waiting = link_waiting_after(page.link_waiting, event);

  EventTexts texts = ssh_progress_event_texts(event);
  std::string stage = std::move(texts.stage);
  if (stage_is_an_outcome(event))
    page.stage_settled = stage;
  else
    page.stage_settled.reset();
  if (page.reconnect_retry.active && !reconnect && !backoff_reconnect)
    stage += " \u2014 reconnect retry " + n_of_m(page.reconnect_retry.attempt, page.reconnect_retry.maximum);
  page.stage_text = std::move(stage);

  if (std::holds_alternative<ssh::progress::RecoveryCause>(event)) {
    const std::string cause = ssh_page_redacted(page, texts.message);
    std::string_view rest = cause;
    while (!rest.empty()) {
      std::string_view piece = utf8_prefix(rest, kCausePieceChars);
      page_parts::event_log_push(page.window.event_log, EventLevel::Error, texts.category, piece);
      rest.remove_prefix(piece.size());
    }
    return;
  }
  page_parts::event_log_push(page.window.event_log, texts.level, texts.category, texts.message);
}

void ssh_resume_stage_apply(SshPage& page, std::uint8_t stage) {
  page.resume_stage = stage;
  switch (stage) {
    case 0:
      page_parts::event_log_push(page.window.event_log, EventLevel::Info, "Validating remote source",
                                 "Checking the remote source identity, prefix, and geometry.");
      break;
    case 1:
      if (ssh_last_job_is_image(page))
        page_parts::event_log_push(page.window.event_log, EventLevel::Info, "Checking saved checkpoint/image",
                                   "Inspecting the saved checkpoint and destination image state.");
      else
        page_parts::event_log_push(page.window.event_log, EventLevel::Info, "Checking saved checkpoint/disk",
                                   "Inspecting the saved checkpoint and destination disk state.");
      break;
    case 2:
      page_parts::event_log_push(page.window.event_log, EventLevel::Info, "Resuming transfer",
                                 "The resumed copy operation has started.");
      break;
    default: break;
  }
}

void ssh_stage_line_reset(SshPage& page) {
  page.retry_countdown.reset();
  page.reconnect_retry = ReconnectRetry{};
  page.link_waiting = false;
  const bool usable = page.session && page.services.session_is_connected(*page.session);
  // An outcome of a session that is gone, or being replaced, is no one's.
  if (!usable || ssh_worker_running(page, SshWorkerKind::Connect)) page.stage_settled.reset();
  if (ssh_worker_running(page, SshWorkerKind::Connect))
    page.stage_text = "Connecting\u2026";
  else if (usable)
    page.stage_text = page.stage_settled.value_or("Connected");
  else if (page.stage_text || page.session)
    page.stage_text = "Disconnected";
}

std::optional<std::string> ssh_countdown_text(const SshPage& page, std::chrono::steady_clock::time_point now) {
  if (!page.retry_countdown) return std::nullopt;
  const RetryCountdown& c = *page.retry_countdown;
  const double remaining = now >= c.at ? 0.0 : std::chrono::duration<double>(c.at - now).count();
  return std::string(c.reconnect ? "Reconnect" : "Read") + " retry " + n_of_m(c.attempt, c.maximum) +
         " \u2014 waiting " + seconds_one_decimal(remaining) + "s / " +
         seconds_one_decimal(static_cast<double>(c.wait_seconds)) + "s";
}

}  // namespace morva::ssh_page
