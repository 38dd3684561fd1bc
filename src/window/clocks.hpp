// The window's two clocks as replaceable functions, so tests set the time:
// the steady clock of deadlines and waits, and the wall clock (seconds since
// 1970) that dates image names.
// Not here: the event log's FILETIME clock (event_log.hpp).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace morva::page_parts {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::time_t()>;

}  // namespace morva::page_parts
