#include "ssh_page/speed_panel.hpp"

#include <algorithm>
#include <cmath>

namespace morva::ssh_page {

void speed_run_end(SpeedTestRun& run) {
  if (run.cancel) run.cancel->store(true);
  if (auto interrupt = std::exchange(run.interrupt, nullptr)) interrupt();
  if (run.thread && run.thread->joinable()) run.thread->join();
  run.thread.reset();
}

void speed_panel_clear(SpeedPanel& panel) {
  if (panel.run) {
    speed_run_end(*panel.run);
    panel.run.reset();
  }
  const std::uint8_t duration = panel.duration;
  panel = SpeedPanel{};
  panel.duration = duration;
}

double speed_scale_next(double scale, const std::deque<SpeedSample>& samples, double dt_seconds) {
  double largest = 0.0;
  for (const auto& s : samples) largest = std::max(largest, s.rate);
  const double target = largest > 0.0 ? 1.12 * largest : 0.0;
  if (target > scale) return target;
  if (scale > 0.0) return std::max(scale * std::exp(-1.2 * std::max(0.0, dt_seconds)), target);
  return scale;
}

}  // namespace morva::ssh_page
