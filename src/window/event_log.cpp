/*
 * Appends, copies out and renders the entries of a shared, bounded log. A push reads the clock and
 * cuts the strings before it takes the ring's lock, so that work holds up no other thread. Readers
 * get a copy made under the lock, and the text functions work on that copy without locking.
 */
#include "window/event_log.hpp"

#include <chrono>
#include <cstdio>

#include "core/utf8.hpp"

namespace morva::page_parts {
namespace {

constexpr std::uint64_t kEpochDistance = 116'444'736'000'000'000ULL;  // 1601 -> 1970 in 100 ns

}  // namespace

std::uint64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole nanoseconds divided by 100: one second is 1,000,000,000 ns, or 10,000,000 intervals.
  const auto intervals = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  // A system clock set before 1970 gives a negative count, which would wrap to a huge stamp when
  // cast; it is held at 1970 instead.
  return kEpochDistance + static_cast<std::uint64_t>(intervals < 0 ? 0 : intervals);
}

EventLog event_log_create(FiletimeClock clock) { return std::make_shared<EventLogRing>(std::move(clock)); }

void event_log_push(const EventLog& log, EventLevel level, std::string_view category, std::string_view message) {
  if (!log) return;
  // Calling an empty std::function throws, so a ring built without a clock falls back to the
  // system time.
  const std::uint64_t stamp = log->clock ? log->clock() : filetime_now();
  EventLogEntry entry{std::string(utf8_prefix(category, kEventCategoryMax)),
                      std::string(utf8_prefix(message, kEventMessageMax)), stamp, level};
  auto ring = log->entries.lock_unpoisoned();
  if (!ring) return;
  // Dropping the oldest entry before the append keeps the ring from ever growing past its
  // capacity.
  if ((*ring)->size() >= kEventLogCapacity) (*ring)->pop_front();
  (*ring)->push_back(std::move(entry));
}

std::vector<EventLogEntry> event_log_snapshot(const EventLog& log) {
  if (!log) return {};
  auto ring = log->entries.lock_unpoisoned();
  if (!ring) return {};
  return {(*ring)->begin(), (*ring)->end()};
}

void event_log_clear(const EventLog& log) {
  if (!log) return;
  if (auto ring = log->entries.lock_unpoisoned()) (*ring)->clear();
}

// Needs a non-null handle: there is no null check here as in push, snapshot and clear.
void event_log_poison_for_test(const EventLog& log) { log->entries.lock().poison(); }

const char* event_level_name(EventLevel level) {
  switch (level) {
    case EventLevel::Info: return "Info";
    case EventLevel::Warning: return "Warning";
    case EventLevel::Error: return "Error";
  }
  return "Info";
}

std::uint64_t filetime_unix_seconds(std::uint64_t filetime) {
  // The subtraction is unsigned and would wrap for an earlier stamp.
  if (filetime < kEpochDistance) return 0;
  return (filetime - kEpochDistance) / 10'000'000ULL;
}

std::uint64_t filetime_from_unix_seconds(std::uint64_t seconds, std::uint32_t hundred_ns) {
  return kEpochDistance + seconds * 10'000'000ULL + hundred_ns;
}

std::string event_time_of_day(std::uint64_t filetime) {
  const std::uint64_t s = filetime_unix_seconds(filetime);
  char buf[16];
  // The day is dropped: 90,061 s is 25 h 1 min 1 s and prints as 01:01:01.
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(s / 3600 % 24),
                static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
  return buf;
}

std::string event_log_copy_text(const std::vector<EventLogEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EventLogEntry& e = entries[i];
    // The line feed goes before each entry but the first, so the text has none at its end and an
    // empty list gives an empty string.
    if (i > 0) out += '\n';
    out += std::to_string(filetime_unix_seconds(e.filetime));
    out += ' ';
    out += event_level_name(e.level);
    out += " [";
    out += e.category;
    out += "] ";
    out += e.message;
  }
  return out;
}

}  // namespace morva::page_parts
