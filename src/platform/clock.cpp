#include "platform/clock.hpp"

namespace morva {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace morva
