// Clocks behind a small interface so tests can set the time.
//
// SystemClock reads the real clocks (wall time stands in for
// GetSystemTimePreciseAsFileTime; Linux: clock_gettime CLOCK_REALTIME, and the
// steady clock CLOCK_MONOTONIC). ManualClock returns what a test set.
#pragma once

#include <chrono>
#include <mutex>

namespace morva::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process's real clock.
const Clock& system_clock();

class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_{};
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace morva::platform
