// The event log as texts, for tests that look for an entry.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "window/event_log.hpp"

namespace morva::test {

// Keeps the snapshot's order with one text per entry, so a message logged twice appears twice.
inline std::vector<std::string> event_log_messages(const page_parts::EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : page_parts::event_log_snapshot(log)) out.push_back(e.message);
  return out;
}

inline std::vector<std::string> event_log_categories(const page_parts::EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : page_parts::event_log_snapshot(log)) out.push_back(e.category);
  return out;
}

// Compares whole messages, not parts: with "copy done" logged, asking for "copy" gives false. Each
// call takes a new snapshot, so a test can poll it.
inline bool event_logged(const page_parts::EventLog& log, std::string_view message) {
  const auto messages = event_log_messages(log);
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace morva::test
