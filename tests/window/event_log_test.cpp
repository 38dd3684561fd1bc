// labels: unit
#include <gtest/gtest.h>

#include <thread>

#include "ui/utf8_text.hpp"
#include "window/event_log.hpp"

namespace morva::page_parts {
namespace {

// Pushes 513 entries, one more than the log holds: "entry 0" falls out, and the snapshot runs from
// the oldest entry to the newest. The fixed clock gives all of them the same time, so the order
// cannot come from the stamps.
TEST(EventLog, KeepsTheNewest512InPushOrder) {
  EventLog log = event_log_create([] { return filetime_from_unix_seconds(1000); });
  for (int i = 0; i < 513; ++i) event_log_push(log, EventLevel::Info, "Test", "entry " + std::to_string(i));
  const auto entries = event_log_snapshot(log);
  ASSERT_EQ(entries.size(), 512u);
  EXPECT_EQ(entries.front().message, "entry 1");
  EXPECT_EQ(entries.back().message, "entry 512");
}

// Category and message have limits of their own, 48 and 240 characters. The message is made of
// two-byte characters, so a cut by bytes would give the wrong length.
TEST(EventLog, CutsCategoryAndMessageByCharacters) {
  EventLog log = event_log_create();
  std::string message;
  for (int i = 0; i < 250; ++i) message += "\u00f1";
  event_log_push(log, EventLevel::Warning, std::string(60, 'c'), message);
  const auto e = event_log_snapshot(log).at(0);
  EXPECT_EQ(e.category, std::string(48, 'c'));
  EXPECT_EQ(ui::utf8_length(e.message), 240u);
  EXPECT_TRUE(ui::utf8_valid(e.message));
  EXPECT_EQ(e.level, EventLevel::Warning);
}

TEST(EventLog, TimeOfDayIsUtcAndCopyCarriesUnixSeconds) {
  // 2026-12-26 23:59:59.9 UTC
  const std::uint64_t seconds = 1798329599;
  // The last argument counts units of 100 ns, here 0.9 s. The fraction is dropped, not rounded, or
  // the time would turn over to 00:00:00.
  const std::uint64_t stamp = filetime_from_unix_seconds(seconds, 9'000'000);
  EXPECT_EQ(event_time_of_day(stamp), "23:59:59");
  EXPECT_EQ(event_time_of_day(filetime_from_unix_seconds(7 * 3600 + 5 * 60 + 9)), "07:05:09");
  EXPECT_EQ(event_time_of_day(0), "00:00:00");  // before 1970 counts as 0
  // A stamp of 5 lies just after the start of 1601; the result stops at 0 where an unsigned
  // subtraction would wrap around.
  EXPECT_EQ(filetime_unix_seconds(5), 0u);

  EventLog log = event_log_create([&] { return stamp; });
  event_log_push(log, EventLevel::Info, "Local inventory", "Disk inventory started.");
  event_log_push(log, EventLevel::Error, "Local operation", "Operation failed.");
  // Entries are joined by a newline with none after the last, and an empty log gives an empty
  // text.
  EXPECT_EQ(event_log_copy_text(event_log_snapshot(log)),
            "1798329599 Info [Local inventory] Disk inventory started.\n"
            "1798329599 Error [Local operation] Operation failed.");
  EXPECT_EQ(event_log_copy_text({}), "");
}

// The log stays usable after a clear, and the new entry is the only one in it.
TEST(EventLog, ClearStartsANewHistory) {
  EventLog log = event_log_create();
  event_log_push(log, EventLevel::Info, "a", "1");
  event_log_clear(log);
  EXPECT_TRUE(event_log_snapshot(log).empty());
  event_log_push(log, EventLevel::Info, "a", "2");
  ASSERT_EQ(event_log_snapshot(log).size(), 1u);
  EXPECT_EQ(event_log_snapshot(log)[0].message, "2");
}

// Once the lock is poisoned, push and clear do nothing and a snapshot is empty, even though the
// first entry is still stored.
TEST(EventLog, PoisonedLockDropsPushesAndSnapshotsEmpty) {
  EventLog log = event_log_create();
  event_log_push(log, EventLevel::Info, "a", "1");
  event_log_poison_for_test(log);
  event_log_push(log, EventLevel::Info, "a", "2");
  event_log_clear(log);
  EXPECT_TRUE(event_log_snapshot(log).empty());
  // Looks past the snapshot at the stored entries. A size of 1 proves both calls had no effect: an
  // accepted push would leave 2, an accepted clear 0.
  EXPECT_EQ(log->entries.lock()->size(), 1u);  // Clear left it unchanged
}

// Four threads push 300 entries each, 1200 in all, so the log is full and dropping old entries
// while the others push.
TEST(EventLog, PushesFromManyThreads) {
  EventLog log = event_log_create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) event_log_push(log, EventLevel::Info, "w", "m");
    });
  // Joined before the snapshot, so every push is done when the size is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(event_log_snapshot(log).size(), 512u);
}

TEST(EventLog, LevelNames) {
  EXPECT_STREQ(event_level_name(EventLevel::Info), "Info");
  EXPECT_STREQ(event_level_name(EventLevel::Warning), "Warning");
  EXPECT_STREQ(event_level_name(EventLevel::Error), "Error");
}

}  // namespace
}  // namespace morva::page_parts
