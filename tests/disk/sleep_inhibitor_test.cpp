// labels: unit
#include "disk/sleep_inhibitor.hpp"

#include <gtest/gtest.h>

namespace morva::disk {
namespace {

TEST(SleepInhibitor, AcquireAndDropAtOnce) {
  auto guard = sleep_inhibitor_acquire();
  ASSERT_TRUE(guard) << guard.error().message();
  // Release takes the guard by move, so it must not be used afterwards.
  sleep_inhibitor_release(std::move(*guard));
}

TEST(SleepInhibitor, TwoGuardsReleasedInEitherOrder) {
  // Runs once releasing in order of acquisition and once in reverse. Both guards are live
  // together, so neither may rely on the other being released first.
  for (bool first_first : {true, false}) {
    auto a = sleep_inhibitor_acquire();
    auto b = sleep_inhibitor_acquire();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    if (first_first) {
      sleep_inhibitor_release(std::move(*a));
      sleep_inhibitor_release(std::move(*b));
    } else {
      sleep_inhibitor_release(std::move(*b));
      sleep_inhibitor_release(std::move(*a));
    }
  }
  // A guard that goes out of scope releases itself.
  { auto c = sleep_inhibitor_acquire(); ASSERT_TRUE(c); }
}

}  // namespace
}  // namespace morva::disk
