// The measurement side of the network speed test, as plain values and
// functions: the durations, the sample window of the worker (100 ms buckets,
// a rate over the last 3 s, a 30 s history), the emission rule of its Sample
// updates, the point of a sample in the graph rectangle, and the texts the
// panel shows (rates, status words, the failure text of an error kind).
//
// Times are durations since the start of one measurement; nothing here reads
// a clock. Texts come as English/Spanish pairs so that the window picks one
// with its language; the rate texts are the same in both languages.
//
// Not here: the stream and the worker (speed_test_source.hpp,
// speed_test_worker.hpp), the drawing (ssh_page/speed_test_rows_ui.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morva::ssh {

using SpeedTime = std::chrono::nanoseconds;

// The three durations the panel offers, by index: 5, 10 and 30 seconds.
inline constexpr uint8_t kSpeedTestDurations[] = {5, 10, 30};
inline constexpr size_t kSpeedTestDurationCount = 3;
// The seconds of a duration index; 0 for an index outside the table (which
// the start then refuses as an unsupported duration).
uint8_t speed_test_duration_seconds(uint8_t index);
// "5 s", "10 s", "30 s" ("" outside the table).
std::string_view speed_test_duration_text(uint8_t index);
bool speed_test_duration_supported(uint8_t seconds);

struct SpeedSample {
  double rate = 0.0;  // bytes per second
  SpeedTime time{0};  // since the start of the measurement
  bool operator==(const SpeedSample&) const = default;
};

inline constexpr SpeedTime kSpeedBucketLength = std::chrono::milliseconds(100);
inline constexpr SpeedTime kSpeedRateSpan = std::chrono::seconds(3);
inline constexpr SpeedTime kSpeedHistorySpan = std::chrono::seconds(30);
inline constexpr SpeedTime kSpeedEmissionInterval = std::chrono::milliseconds(500);

// The worker's sample window. add() puts bytes into the open bucket, closes it
// once it is 100 ms old and then yields a sample: the bytes of the closed
// buckets of the last 3 s over the time since the first sample (at most 3 s).
class SpeedSampleWindow {
 public:
  std::optional<SpeedSample> add(uint64_t bytes, SpeedTime t);
  // Closes the open bucket at `t` whatever its age and yields the last sample
  // (none when no time has passed since the first sample).
  std::optional<SpeedSample> finish(SpeedTime t);

  const std::deque<SpeedSample>& history() const { return history_; }
  std::vector<SpeedSample> history_copy() const { return {history_.begin(), history_.end()}; }

 private:
  struct Bucket {
    SpeedTime time;
    uint64_t bytes;
  };
  void drop_old(SpeedTime t);
  std::optional<SpeedSample> sample_at(SpeedTime t, SpeedTime first);

  std::optional<SpeedTime> first_;
  std::optional<SpeedTime> bucket_start_;
  uint64_t bucket_bytes_ = 0;
  std::deque<Bucket> closed_;
  std::deque<SpeedSample> history_;
};

// The emission rule: a sample from add() is sent when it lies at least 500 ms
// after the last emitted time, which then becomes the sample's time.
bool speed_test_emission_due(const SpeedSample& sample, SpeedTime& last_emitted);

struct GraphPoint {
  float x = 0.0f, y = 0.0f;
  bool operator==(const GraphPoint&) const = default;
};

// The sample's place in the rectangle (x0, y0)-(x1, y1) of a graph spanning
// `duration_seconds` and `max_rate`: x from the time over the duration, y from
// the rate over the maximum, both fractions clamped to 0..1 (a fraction that
// is not a number counts as 0), y growing upwards from y1.
GraphPoint speed_test_graph_point(const SpeedSample& sample, float x0, float y0, float x1, float y1,
                                  double duration_seconds, double max_rate);

// "12.3 MB/s" and "98.8 Mbps" for a present rate that is zero or a positive
// finite number; "— MB/s" and "— Mbps" otherwise.
std::string speed_test_rate_bytes_text(std::optional<double> rate);
std::string speed_test_rate_bits_text(std::optional<double> rate);
inline constexpr std::string_view kSpeedTestRateSeparator = "·";

// The panel's states, numbered as the page keeps them.
enum class SpeedTestPanelState : uint8_t {
  Ready = 0,
  Running = 1,
  Stopped = 2,
  Done = 3,
  Error = 4,
  PreviousEndpoint = 5
};

struct TextPair {
  const char* english;
  const char* spanish;
};

TextPair speed_test_status_word(SpeedTestPanelState state);
inline constexpr TextPair kSpeedTestStartText{"Start", "Iniciar"};
inline constexpr TextPair kSpeedTestStopText{"Stop", "Detener"};
inline constexpr TextPair kSpeedTestMeaningText{
    "Not guaranteed clone throughput. Generated remote data; no disk reads or writes; SSH compression is disabled.",
    "No garantiza la velocidad de clonación. Datos remotos generados; sin leer ni escribir discos; compresión SSH "
    "desactivada."};

// The event-log texts of the panel (English, level information).
inline constexpr std::string_view kSpeedTestLogCategory = "Network speed";
inline constexpr std::string_view kSpeedTestStartedMessage = "Generated-data network speed test started.";
inline constexpr std::string_view kSpeedTestStoppedMessage = "Network speed test stopped.";

// What a failed test shows: the standard description of the error's kind
// ("timed out", "invalid data", ...), never the error's message.
std::string speed_test_failure_text(const Error& error);

// When Start may be pressed: a persistent session exists, is connected and
// still matches the connection form, no SSH operation of the page runs or is
// queued, and the page has not disabled the panel.
struct SpeedTestStartGate {
  bool session_present = false;
  bool session_connected = false;
  bool session_matches_form = false;
  bool operation_running_or_queued = false;
  bool panel_disabled = false;
};
bool speed_test_start_enabled(const SpeedTestStartGate& gate);

}  // namespace morva::ssh
