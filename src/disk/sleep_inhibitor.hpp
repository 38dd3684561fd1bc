// Keeps the system awake while a long disk operation runs: while the guard
// lives, a thread "morva-sleep-inhibitor" holds the system-required execution
// state, set and cleared on that thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.hpp"

namespace morva {

class SleepInhibitor {
 public:
  SleepInhibitor(SleepInhibitor&&) noexcept = default;
  SleepInhibitor& operator=(SleepInhibitor&&) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  // Dropping the guard releases it.
  ~SleepInhibitor();

  struct Stop {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
  };

 private:
  friend Result<SleepInhibitor> sleep_inhibitor_acquire();
  friend void sleep_inhibitor_release(SleepInhibitor guard);
  SleepInhibitor(std::shared_ptr<Stop> stop, std::thread worker) : stop_(std::move(stop)), worker_(std::move(worker)) {}
  void release();
  std::shared_ptr<Stop> stop_;
  std::thread worker_;
};

Result<SleepInhibitor> sleep_inhibitor_acquire();
void sleep_inhibitor_release(SleepInhibitor guard);

// Sets the kernel name of the calling thread to the first 15 bytes of `name`
// (the kernel's limit); messages keep the full name.
void set_kernel_thread_name(const std::string& name);

}  // namespace morva
