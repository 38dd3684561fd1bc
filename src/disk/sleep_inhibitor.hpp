// Keeps the system awake while a long disk operation runs: while the guard
// lives, a thread "morva-sleep-inhibitor" holds the system-required execution
// state, set and cleared on that thread.
#pragma once

#include <optional>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"

namespace morva::disk {

class SleepInhibitor {
 public:
  SleepInhibitor(SleepInhibitor&& other) noexcept;
  SleepInhibitor& operator=(SleepInhibitor&&) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  // Dropping the guard releases it.
  ~SleepInhibitor();

 private:
  friend Result<SleepInhibitor> sleep_inhibitor_acquire();
  friend void sleep_inhibitor_release(SleepInhibitor guard);
  SleepInhibitor(Sender<bool> stop, WorkerHandle<Status> worker) : stop_(std::move(stop)), worker_(std::move(worker)) {}
  void release();
  std::optional<Sender<bool>> stop_;
  std::optional<WorkerHandle<Status>> worker_;
};

Result<SleepInhibitor> sleep_inhibitor_acquire();
void sleep_inhibitor_release(SleepInhibitor guard);

}  // namespace morva::disk
