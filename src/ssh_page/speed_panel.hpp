// The network speed-test panel's state and rules: when a test may start, what
// starting and stopping change, how the worker's messages are taken, and the
// graph's autoscale.
//
// Holds: `SpeedPanel` (state byte, duration, result, the last 300 samples,
// scale, error, the identity key of the session the test ran on, the running
// worker) and the operations on it that do not draw.
// Not here: the measurement itself (the transport's speed-test worker), the
// drawing (speed_panel_ui.cpp), the page's other state.
//
// The worker runs on its own unnamed thread with a clone of the session
// handle; the GUI thread only takes its messages without waiting, sets its
// cancel flag and joins it after its last message.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "helper_client/speed_test_worker.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh_page {

using ssh::SpeedSample;
using ssh::SpeedTestUpdate;
namespace speed_update = ssh::speed_update;

// A started measurement as the page holds it.
struct SpeedTestRun {
  ssh::CancelFlag cancel;
  std::function<void()> interrupt;  // one-shot: ends a receive the worker is blocked in
  std::optional<std::thread> thread;
  std::optional<Receiver<SpeedTestUpdate>> updates;
};

// Sets the cancel flag, fires the interrupt and waits for the thread.
void speed_run_end(SpeedTestRun& run);

// Starts the measurement over a clone of the session for duration index 0, 1
// or 2 (5, 10, 30 s) on an unnamed thread.
using SpeedTestStarter =
    std::function<Result<SpeedTestRun>(const ssh::SshSession& session, std::uint8_t duration_index)>;

enum class SpeedState : std::uint8_t { Idle = 0, Running = 1, Stopped = 2, Completed = 3, Failed = 4, Invalidated = 5 };

inline constexpr std::size_t kSpeedSamplesShown = 300;
inline constexpr std::size_t kSpeedErrorChars = 40;

struct SpeedPanel {
  SpeedState state = SpeedState::Idle;
  std::uint8_t duration = 0;
  std::optional<double> result;  // present: a finite rate above zero
  std::deque<SpeedSample> samples;
  double scale = 0.0;
  std::chrono::steady_clock::time_point last_frame{};
  std::optional<std::string> error;
  std::optional<std::string> identity_key;
  std::optional<SpeedTestRun> run;
};

inline std::uint32_t speed_duration_seconds(std::uint8_t index) { return index == 1 ? 10 : index == 2 ? 30 : 5; }
inline bool speed_running(const SpeedPanel& panel) { return panel.state == SpeedState::Running; }

// Idle with no samples, result, error, identity key or scale (Disconnect and a
// new connect); a running test is stopped first, without its log entry.
void speed_panel_clear(SpeedPanel& panel);

// The graph's full scale after `dt` seconds: up at once to 1.12 × the largest
// sample, down by e^(−1.2 dt) but never below that.
double speed_scale_next(double scale, const std::deque<SpeedSample>& samples, double dt_seconds);

}  // namespace morva::ssh_page
