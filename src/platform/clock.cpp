/*
 * Hands out one shared SystemClock, built on the first call.
 */
#include "platform/clock.hpp"

namespace morva::platform {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace morva::platform
