// Waiting in tests for a condition another thread (or process) brings about:
// the condition is looked at every few milliseconds until it holds or a
// deadline passes. The deadline is generous on purpose: it only bounds a test
// whose condition never comes, and a loaded machine must not reach it.
#pragma once

#include <chrono>
#include <thread>

namespace morva::test {

inline constexpr std::chrono::seconds kConditionDeadline{60};

// True once `condition()` holds; false when `limit` passed first.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration limit = kConditionDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace morva::test
