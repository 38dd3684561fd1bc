// The network speed test's worker and the page's handle on it: the body of
// the unnamed speed-test thread (speed_test_worker), its updates to the page,
// the interrupt slot through which a stop reaches a worker blocked in a
// receive, the start of the thread, and the stop.
//
// Threads: the worker runs on a thread of its own without a name and shares
// with the GUI thread only its cancel flag (atomic), the interrupt slot (a
// mutex held only to put in or take out the setter, or to take and call it),
// the update channel and the session handle. speed_test_stop is the only
// place where the GUI thread waits for the worker; the interrupt makes that
// wait short (a blocked receive ends within one poll period, 20 ms).
//
// Updates: Sample (the whole history and the current sample; the first one at
// the earliest 0.5 s after the start, then at most one per 0.5 s, plus one at
// once when the window is finished), Restarted (the measurement starts anew
// after a reconnect), then exactly one of Done, Stopped or Failed (the
// standard description of the error's kind, or "speed test stream ended
// early"). When the page's end of the channel is gone a Sample send fails and
// the worker ends without further messages.
//
// Not here: the stream (speed_test_source.hpp), the window and texts
// (speed_test_window.hpp), the drawing (ssh_page/speed_test_rows_ui.hpp).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "helper_client/speed_test_source.hpp"
#include "helper_client/speed_test_window.hpp"

namespace morva::ssh {

namespace speed_update {
struct Sample {
  std::vector<SpeedSample> history;  // oldest first
  SpeedSample current;
};
struct Restarted {};
struct Done {};
struct Stopped {};
struct Failed {
  std::string text;
};
}  // namespace speed_update

using SpeedTestUpdate = std::variant<speed_update::Sample, speed_update::Restarted, speed_update::Done,
                                     speed_update::Stopped, speed_update::Failed>;

inline constexpr std::string_view kSpeedTestEndedEarlyText = "speed test stream ended early";
inline constexpr size_t kSpeedTestWorkerBufferBytes = 65'536;

// The one-shot setter the worker puts in once its source is open; it sets the
// source's read-cancel flag.
struct SpeedTestInterruptSlot {
  std::mutex mutex;
  std::function<void()> setter;
};
using SpeedTestInterrupt = std::shared_ptr<SpeedTestInterruptSlot>;

// Locks the slot, takes the setter out and calls it (nothing when empty).
void speed_test_interrupt_fire(const SpeedTestInterrupt& slot);

// Opens the speed-test source; the default is speed_test_source_open. Tests
// give sources of their own.
using SpeedTestOpener =
    std::function<Result<SpeedTestSource>(const SshSession&, uint8_t duration_seconds, CancelFlag cancel)>;

struct SpeedTestWorkerInputs {
  Sender<SpeedTestUpdate> updates;
  CancelFlag cancel;
  SshSession session;
  uint8_t duration_index = 0;
  SpeedTestInterrupt interrupt;
  SpeedTestTiming timing;
  SpeedTestOpener open;  // empty: speed_test_source_open
};

// The body of the speed-test thread.
void speed_test_worker(SpeedTestWorkerInputs inputs);

// What the page holds while a test runs.
struct SpeedTestHandle {
  CancelFlag cancel;
  std::function<void()> interrupt;  // one-shot
  std::thread thread;
};

struct SpeedTestStarted {
  SpeedTestHandle handle;
  Receiver<SpeedTestUpdate> updates;
};

// Starts speed_test_worker on a new unnamed thread with a new cancel flag, a
// clone of `session`, the duration index and a new interrupt slot. A body that
// throws ends with Failed "speed test worker panicked".
Result<SpeedTestStarted> speed_test_start(const SshSession& session, uint8_t duration_index,
                                          const SpeedTestTiming& timing = {}, SpeedTestOpener open = {});

// The part of the page's state the stop changes.
struct SpeedTestPanel {
  SpeedTestPanelState state = SpeedTestPanelState::Ready;
  std::optional<double> rate;  // the current rate shown
  std::vector<SpeedSample> history;
  uint8_t duration_index = 0;
  std::optional<SpeedTestHandle> handle;
  std::optional<Receiver<SpeedTestUpdate>> updates;
};

// Appends an information entry (category, message) to the window's event log.
using SpeedTestLog = std::function<void(std::string_view category, std::string_view message)>;

// Stops a running test: the cancel flag, the interrupt, the join (the worker's
// updates are dropped with the channel); the panel shows Stopped and keeps the
// last rate only when it was above 0; the log gets "Network speed test
// stopped.".
void speed_test_stop(SpeedTestPanel& panel, const SpeedTestLog& log);

}  // namespace morva::ssh
