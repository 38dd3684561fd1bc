// The window's in-memory event log: a shared ring of at most 512 entries.
//
// Any thread holding a handle may append. Each entry keeps its category cut to
// 48 and its message cut to 240 Unicode scalar values, a time stamp in the
// Windows FILETIME form (100-nanosecond intervals since 1601-01-01 UTC) and a
// level. Nothing of it is written to disk. The ring's lock marks itself poisoned
// when a holder fails while holding it; a poisoned log drops new entries,
// snapshots as empty and ignores Clear.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_lock.hpp"

namespace morva::page_parts {

enum class EventLevel : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

struct EventLogEntry {
  std::string category;
  std::string message;
  std::uint64_t filetime = 0;  // 100 ns intervals since 1601-01-01 UTC
  EventLevel level = EventLevel::Info;
};

inline constexpr std::size_t kEventLogCapacity = 512;
inline constexpr std::size_t kEventCategoryMax = 48;
inline constexpr std::size_t kEventMessageMax = 240;

// Reads the current time as a FILETIME value.
using FiletimeClock = std::function<std::uint64_t()>;
std::uint64_t filetime_now();

struct EventLogRing {
  explicit EventLogRing(FiletimeClock clock) : clock(std::move(clock)) {}
  FiletimeClock clock;
  PoisonLock<std::deque<EventLogEntry>> entries;
};

using EventLog = std::shared_ptr<EventLogRing>;

EventLog event_log_create(FiletimeClock clock = filetime_now);

void event_log_push(const EventLog& log, EventLevel level, std::string_view category, std::string_view message);
std::vector<EventLogEntry> event_log_snapshot(const EventLog& log);
void event_log_clear(const EventLog& log);

// Marks the ring's lock as failed while held (what a holder that dies mid-update
// leaves behind).
void event_log_poison_for_test(const EventLog& log);

const char* event_level_name(EventLevel level);

// Seconds since 1970-01-01 UTC of a FILETIME; stamps before 1970 count as 0.
std::uint64_t filetime_unix_seconds(std::uint64_t filetime);
std::uint64_t filetime_from_unix_seconds(std::uint64_t seconds, std::uint32_t hundred_ns = 0);

// "HH:MM:SS" in UTC.
std::string event_time_of_day(std::uint64_t filetime);

// The text "Copy log" puts on the clipboard: one line per entry, oldest first,
// "<unix seconds> <level> [<category>] <message>", joined by line feeds.
std::string event_log_copy_text(const std::vector<EventLogEntry>& entries);

}  // namespace morva::page_parts
