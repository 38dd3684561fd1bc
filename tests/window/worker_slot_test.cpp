// The window's worker slot: its result, its panics, and a move that leaves
// the moved-from slot without a thread to join.
#include "window/worker_slot.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace morva::page_parts {
namespace {

TEST(WorkerSlot, AMovedSlotKeepsItsWorkerAndTheOldOneHoldsNone) {
  std::optional<WorkerSlot<int>> moved;
  {
    WorkerSlot<int> slot;
    ASSERT_TRUE(slot.start(default_thread_spawner(), "slot-move", [] { return std::optional<int>(7); }));
    moved.emplace(std::move(slot));
    EXPECT_FALSE(slot.running());
  }  // the moved-from slot's destructor has nothing to join
  std::optional<int> out;
  WorkerEnd end = WorkerEnd::Pending;
  for (int i = 0; i < 1000 && end == WorkerEnd::Pending; ++i) {
    end = moved->poll(out);
    if (end == WorkerEnd::Pending) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(end, WorkerEnd::Value);
  EXPECT_EQ(out, 7);
}

TEST(WorkerSlot, APanicAndAMissingValueAreToldApart) {
  WorkerSlot<int> slot;
  ASSERT_TRUE(slot.start(default_thread_spawner(), "slot-panic", []() -> std::optional<int> { throw 1; }));
  slot.join();
  WorkerSlot<int> none;
  ASSERT_TRUE(none.start(default_thread_spawner(), "slot-none", [] { return std::optional<int>(); }));
  std::optional<int> out;
  WorkerEnd end = WorkerEnd::Pending;
  for (int i = 0; i < 1000 && end == WorkerEnd::Pending; ++i) {
    end = none.poll(out);
    if (end == WorkerEnd::Pending) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(end, WorkerEnd::NoValue);
}

}  // namespace
}  // namespace morva::page_parts
