// A clock that hands out prepared instants: each reading of the steady clock
// moves on by the next prepared step (then stays); the wall clock is the epoch.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace morva::test {

class ScriptedClock final : public platform::Clock {
 public:
  explicit ScriptedClock(std::vector<std::chrono::milliseconds> steps) : steps_(steps.begin(), steps.end()) {}
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    if (!steps_.empty()) {
      at_ += steps_.front();
      steps_.pop_front();
    }
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::chrono::milliseconds> steps_;
  mutable std::chrono::steady_clock::time_point at_{};
};

}  // namespace morva::test
