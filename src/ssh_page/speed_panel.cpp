#include "ssh_page/speed_panel.hpp"

#include <algorithm>
#include <cmath>

namespace morva::ssh_page {

void speed_panel_clear(SpeedPanel& panel) {
  if (panel.run) {
    if (panel.run->cancel) panel.run->cancel->store(true);
    page_parts::worker_thread_join(panel.run->thread);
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

GraphPoint speed_graph_point(const SpeedSample& sample, double duration_seconds, double scale, float left, float top,
                             float width, float height) {
  const double elapsed = std::chrono::duration<double>(sample.time).count();
  const double fx = duration_seconds > 0 ? std::clamp(elapsed / duration_seconds, 0.0, 1.0) : 0.0;
  const double fy = scale > 0 ? std::clamp(sample.rate / scale, 0.0, 1.0) : 0.0;
  return GraphPoint{static_cast<float>(left + fx * width), static_cast<float>(top + height - fy * height)};
}

}  // namespace morva::ssh_page
