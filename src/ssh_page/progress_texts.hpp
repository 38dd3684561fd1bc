// The transport's progress events and a resumed job's stages as the page
// shows them: one English event-log entry each, the one-line stage of the
// connection, the reconnect-retry status and the retry countdown.
//
// Not here: the drain that takes the events (ssh_page), the stage line's
// drawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ssh/progress_event.hpp"
#include "ui/language.hpp"
#include "window/event_log.hpp"

namespace morva::ssh_page {

struct SshPage;

struct EventTexts {
  std::string category;
  std::string message;
  page_parts::EventLevel level = page_parts::EventLevel::Info;
  std::string stage;
};

// Category, message, level and stage text of one event (a recovery cause's
// message is its raw text; the apply redacts and splits it).
EventTexts ssh_progress_event_texts(const ssh::SshProgressEvent& event);

void ssh_progress_event_apply(SshPage& page, const ssh::SshProgressEvent& event);
void ssh_resume_stage_apply(SshPage& page, std::uint8_t stage);

// The stage line from the current state alone, as every connect, disconnect,
// worker end and page reset leaves it: no countdown, no reconnect retry, no
// waiting link; "Connecting…" while a connect runs; over a usable session the
// last outcome it reached ("Connected", "Read-only access denied") or
// "Connected"; else "Disconnected" (or no line before any connection).
void ssh_stage_line_reset(SshPage& page);

// "{kind} retry {n}/{m} — waiting {remaining}s / {total}s" of the countdown
// at `now`, when one is pending.
std::optional<std::string> ssh_countdown_text(const SshPage& page, std::chrono::steady_clock::time_point now);

}  // namespace morva::ssh_page
