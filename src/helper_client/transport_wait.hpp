// The small waiting helpers every exchange with the helper shares: the cancel
// flag watch, deadlines, the timing parameters of the frame exchanges with the
// clock and sleeper they read, and the rewrap of an error for the transport.
//
// Every cancellable wait tests its flag before it looks at the channel and then
// at least once per poll period (20 ms), so a set flag wins over data that is
// ready at the same moment. Times are read through a Clock and pauses taken
// through a Sleeper, so tests run long stall sequences in an instant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>

#include "core/error.hpp"
#include "platform/clock.hpp"

namespace morva::ssh {

using SteadyTime = std::chrono::steady_clock::time_point;

// a + b, or the largest u64 when the sum would not fit (byte counters).
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Takes a pause. The system sleeper sleeps; a test sleeper moves a manual clock.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The process's sleeper (std::this_thread::sleep_for).
Sleeper& system_sleeper();

// The timing of the frame exchanges, with the product's values as defaults.
struct FrameTiming {
  std::chrono::milliseconds stall{5000};          // no byte for this long is a stall
  uint8_t stall_retries = 5;                      // stalls retried before the read fails
  std::chrono::milliseconds text_collection{1000};  // collection of text printed instead of frames
  std::chrono::milliseconds step_deadline{5000};  // one frame send
  std::chrono::milliseconds poll_period{20};      // the longest time between two flag tests
  std::chrono::seconds backoff_unit{1};           // the length of one back-off "second"
  const platform::Clock* clock = nullptr;         // none: the system clock
  Sleeper* sleeper = nullptr;                     // none: the system sleeper

  const platform::Clock& clock_ref() const { return clock ? *clock : platform::system_clock(); }
  Sleeper& sleeper_ref() const { return sleeper ? *sleeper : system_sleeper(); }
  SteadyTime now() const { return clock_ref().steady_now(); }
};

// Watches a shared cancel flag (absent: never fires). fired() looks at the flag;
// waits built on it look again every poll period.
class CancelFlagWatch {
 public:
  explicit CancelFlagWatch(const std::atomic<bool>* flag) : flag_(flag) {}
  bool fired() const { return flag_ && flag_->load(std::memory_order_acquire); }

 private:
  const std::atomic<bool>* flag_;
};

inline CancelFlagWatch cancel_flag_watch(const std::atomic<bool>* flag) { return CancelFlagWatch(flag); }

// A point in time a given duration after its creation, on the timing's clock.
class Deadline {
 public:
  Deadline(SteadyTime at, const platform::Clock& clock) : at_(at), clock_(&clock) {}
  SteadyTime at() const { return at_; }
  bool passed() const { return clock_->steady_now() >= at_; }
  std::chrono::nanoseconds remaining() const {
    auto now = clock_->steady_now();
    return now >= at_ ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(at_ - now);
  }

 private:
  SteadyTime at_;
  const platform::Clock* clock_;
};

inline Deadline deadline_new(std::chrono::nanoseconds duration,
                             const platform::Clock& clock = platform::system_clock()) {
  return Deadline(clock.steady_now() + duration, clock);
}

// Runs `step` (which returns std::optional<Result<T>>: none while not ready)
// until it is ready or the deadline has passed; a step is always tried once,
// so a result that is already there is taken even after the deadline. Time up:
// timed out "SSH operation timed out".
template <typename Step>
auto deadline_poll(const Deadline& deadline, Step&& step) -> typename std::invoke_result_t<Step&>::value_type {
  for (;;) {
    auto ready = step();
    if (ready) return std::move(*ready);
    if (deadline.passed()) return std::unexpected(Error(ErrorKind::TimedOut, "SSH operation timed out"));
  }
}

// An operating-system error passes unchanged; any other becomes a new error of
// the same kind whose message is its display text.
Error io_error_rewrap(const Error& error);

// The kind that counts for a lost connection: the kind derived from the error's
// operating-system code when it has one, else its own kind.
ErrorKind error_effective_kind(const Error& error);

}  // namespace morva::ssh
