// labels: unit
// The speed test's measurement pieces as tables: the sample window (100 ms
// buckets, rate over the last 3 s, 30 s history, the finish), the emission
// rule, the graph point, the rate and status texts, the failure text of every
// error kind, the durations and when Start is enabled.
#include "helper_client/speed_test_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helper_client/speed_test_source.hpp"

namespace morva::ssh {
namespace {

using namespace std::chrono_literals;

// One step of the table below: the bytes and time handed to add, and the sample it must return. An
// empty expected means the add closes no bucket. The rows run in order on one window, so each
// expectation rests on the rows above it.
struct Add {
  uint64_t bytes;
  SpeedTime at;
  std::optional<SpeedSample> expected;
};

TEST(SpeedSampleWindow, BucketsCloseAfter100msAndTheRateIsOverTheTimeSinceTheFirstSample) {
  const Add table[] = {
      {1000, 0ms, std::nullopt},                    // the first add opens the bucket
      {1000, 50ms, std::nullopt},                   // younger than 100 ms
      {1000, 100ms, SpeedSample{30'000.0, 100ms}},  // 3,000 bytes over 0.1 s
      {500, 150ms, std::nullopt},
      {500, 120ms, std::nullopt},                    // before the bucket's start
      {0, 200ms, SpeedSample{4000.0 / 0.2, 200ms}},  // 3,000 + 1,000 over 0.2 s
  };
  // The add that closes a bucket is counted in it: the third row gives 1,000 + 1,000 + 1,000 bytes
  // over 0.1 s, or 30,000 per second. The next bucket's age runs from that close at 100 ms, not
  // from the next add at 150 ms; otherwise the add at 200 ms would close nothing.
  SpeedSampleWindow window;
  for (const auto& row : table) {
    auto got = window.add(row.bytes, row.at);
    // Presence is compared first and ends the test on a mismatch, so row.expected can be
    // dereferenced below whenever got holds a sample.
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.at.count();
    if (got) {
      EXPECT_DOUBLE_EQ(got->rate, row.expected->rate) << row.at.count();
      EXPECT_EQ(got->time, row.expected->time);
    }
  }
  // Only the two adds that closed a bucket leave an entry in the history.
  EXPECT_EQ(window.history().size(), 2u);
}

TEST(SpeedSampleWindow, TheRateCoversTheLastThreeSecondsAndTheHistoryThirty) {
  SpeedSampleWindow window;
  std::optional<SpeedSample> last;
  // Tick 0 only opens the bucket; from tick 1 on each add closes one, so the first closed bucket
  // holds 2,000 bytes and the later ones 1,000 each.
  for (int tick = 0; tick <= 400; ++tick) {  // 1,000 bytes every 100 ms for 40 s
    auto s = window.add(1000, tick * 100ms);
    if (s) last = s;
    if (tick == 30) {  // 3 s: the span from the first sample is 3 s, every bucket counts
      ASSERT_TRUE(s);
      EXPECT_DOUBLE_EQ(s->rate, 31'000.0 / 3.0);
    }
    // Both ends of the 3 s range count: 2.0 s to 5.0 s is 31 buckets of 1,000 bytes, still divided
    // by 3 s. At 3 s the same 31,000 came from 31 adds in 30 buckets.
    if (tick == 50) {  // 5 s: buckets closed at 2.0 s to 5.0 s remain
      ASSERT_TRUE(s);
      EXPECT_DOUBLE_EQ(s->rate, 31'000.0 / 3.0);
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->time, 40s);
  EXPECT_EQ(window.history().front().time, 10s);
  EXPECT_EQ(window.history().back().time, 40s);
  // A sample exactly 30 s old is kept too: 10.0 s to 40.0 s in steps of 0.1 s makes 301 entries,
  // not 300.
  EXPECT_EQ(window.history().size(), 301u);
}

TEST(SpeedSampleWindow, ALateFirstSampleMeasuresItsSpanFromThere) {
  SpeedSampleWindow window;
  EXPECT_FALSE(window.add(2000, 1s));
  // An add of zero bytes still moves time on and can close a bucket. The span is 1.25 s - 1 s =
  // 0.25 s, which gives 8,000 per second; counted from 0 it would be 1,600.
  auto s = window.add(0, 1250ms);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->rate, 2000.0 / 0.25);
}

TEST(SpeedSampleWindow, FinishClosesTheOpenBucketWhateverItsAge) {
  {
    SpeedSampleWindow window;
    EXPECT_FALSE(window.add(1000, 0ms));
    EXPECT_FALSE(window.add(500, 50ms));
    // At 80 ms an add would close nothing, but finish takes the 1,500 bytes gathered so far and
    // gives 18,750 per second. The result also enters the history.
    auto s = window.finish(80ms);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->rate, 1500.0 / 0.08);
    EXPECT_EQ(window.history().size(), 1u);
  }
  {  // Nothing ever added: the span runs from 0.
    SpeedSampleWindow window;
    auto s = window.finish(1s);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->rate, 0.0);
    // With no adds the span equals the finish time, so finishing at 0 has no span to divide by and
    // gives no sample, while 1 s above gives a rate of zero.
    EXPECT_FALSE(SpeedSampleWindow().finish(0ms));
  }
  {  // A zero span yields nothing.
    SpeedSampleWindow window;
    EXPECT_FALSE(window.add(100, 2s));
    EXPECT_FALSE(window.finish(2s));
  }
}

TEST(SpeedSampleWindow, BucketBytesSaturate) {
  SpeedSampleWindow window;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(window.add(max, 0ms));
  // Both adds land in the same bucket, yet the expected rate is that of a single max over 0.1 s,
  // not of two.
  auto s = window.add(max, 100ms);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->rate, static_cast<double>(max) / 0.1);
}

TEST(SpeedTestEmission, FirstAtHalfASecondThenAtMostOnePerHalfSecond) {
  const std::pair<SpeedTime, bool> table[] = {
      {100ms, false}, {400ms, false},  {500ms, true},  {900ms, false},  {1000ms, true},
      {1600ms, true}, {2000ms, false}, {2100ms, true}, {2000ms, false},
  };
  // The function takes last by reference and moves it to the sample's own time when one is due.
  // The steps are therefore not on a fixed grid: after 1,600 ms, 2,000 ms is too early and 2,100
  // ms is due. A sample that is not due, even one older than last, leaves it unchanged.
  SpeedTime last{0};
  for (const auto& [at, due] : table) EXPECT_EQ(speed_test_emission_due(SpeedSample{1.0, at}, last), due) << at.count();
  EXPECT_EQ(last, 2100ms);
}

TEST(SpeedTestGraph, PointsAreClampedFractionsOfTheRectangle) {
  struct Row {
    SpeedSample sample;
    double duration, max;
    GraphPoint expected;
  };
  const Row table[] = {
      {{500.0, 2500ms}, 5, 1000, {60.0f, 120.0f}},
      {{0.0, 0ms}, 5, 1000, {10.0f, 220.0f}},
      {{1000.0, 5s}, 5, 1000, {110.0f, 20.0f}},
      {{2000.0, 10s}, 5, 1000, {110.0f, 20.0f}},       // both clamped to 1
      {{-5.0, 1s + 250ms}, 5, 1000, {35.0f, 220.0f}},  // a negative rate clamps to 0
      {{250.0, std::chrono::nanoseconds(500'000'000)}, 10, 1000, {15.0f, 170.0f}},
      {{0.0, 1s}, 5, 0, {30.0f, 220.0f}},  // 0 / 0 counts as 0
      {{5.0, 1s}, 5, 0, {30.0f, 20.0f}},   // above a zero maximum: the top
  };
  for (const auto& row : table) {
    // The rectangle is left 10, top 20, right 110, bottom 220, and y grows downwards. For 250 of
    // 1,000 at 0.5 s of 10 s, x is 10 + 0.05 * 100 = 15 and y is 220 - 0.25 * 200 = 170.
    auto p = speed_test_graph_point(row.sample, 10, 20, 110, 220, row.duration, row.max);
    EXPECT_FLOAT_EQ(p.x, row.expected.x) << row.sample.rate;
    EXPECT_FLOAT_EQ(p.y, row.expected.y) << row.sample.rate;
  }
}

TEST(SpeedTestTexts, RatesStatusWordsAndDurations) {
  // Units are decimal and do not scale up: 12,345,678 bytes are 12.3 MB, and times 8 they are 98.8
  // megabits. Negative zero must print without its sign, while negative, infinite and NaN rates
  // show the same dash as no rate.
  const std::tuple<std::optional<double>, std::string, std::string> rates[] = {
      {12'345'678.0, "12.3 MB/s", "98.8 Mbps"},
      {0.0, "0.0 MB/s", "0.0 Mbps"},
      {-0.0, "0.0 MB/s", "0.0 Mbps"},
      {1'000'000'000.0, "1000.0 MB/s", "8000.0 Mbps"},
      {std::nullopt, "— MB/s", "— Mbps"},
      {-1.0, "— MB/s", "— Mbps"},
      {std::numeric_limits<double>::infinity(), "— MB/s", "— Mbps"},
      {std::nan(""), "— MB/s", "— Mbps"},
  };
  for (const auto& [rate, bytes, bits] : rates) {
    EXPECT_EQ(speed_test_rate_bytes_text(rate), bytes);
    EXPECT_EQ(speed_test_rate_bits_text(rate), bits);
  }
  const std::tuple<SpeedTestPanelState, std::string, std::string> words[] = {
      {SpeedTestPanelState::Ready, "Ready", "Listo"},
      {SpeedTestPanelState::Running, "Running", "En curso"},
      {SpeedTestPanelState::Stopped, "Stopped", "Detenida"},
      {SpeedTestPanelState::Done, "Done", "Finalizada"},
      {SpeedTestPanelState::Error, "Error", "Error"},
      {SpeedTestPanelState::PreviousEndpoint, "Previous endpoint", "Conexión anterior"},
  };
  for (const auto& [state, english, spanish] : words) {
    EXPECT_EQ(speed_test_status_word(state).english, english);
    EXPECT_EQ(speed_test_status_word(state).spanish, spanish);
  }
  // Pins the numeric value, so a state inserted before this one is noticed here.
  EXPECT_EQ(static_cast<int>(SpeedTestPanelState::PreviousEndpoint), 5);
  EXPECT_EQ(speed_test_duration_seconds(0), 5);
  EXPECT_EQ(speed_test_duration_seconds(1), 10);
  EXPECT_EQ(speed_test_duration_seconds(2), 30);
  // An index past the three durations gives 0 seconds. The seconds and text functions take an
  // index, whereas the supported check takes seconds.
  EXPECT_EQ(speed_test_duration_seconds(3), 0);
  EXPECT_EQ(speed_test_duration_text(1), "10 s");
  EXPECT_TRUE(speed_test_duration_supported(30));
  EXPECT_FALSE(speed_test_duration_supported(15));
}

TEST(SpeedTestTexts, AFailureShowsTheDescriptionOfItsKindNotItsMessage) {
  const std::pair<ErrorKind, std::string> table[] = {
      {ErrorKind::NotFound, "entity not found"},
      {ErrorKind::PermissionDenied, "permission denied"},
      {ErrorKind::NotConnected, "not connected"},
      {ErrorKind::BrokenPipe, "broken pipe"},
      {ErrorKind::WouldBlock, "operation would block"},
      {ErrorKind::InvalidInput, "invalid input parameter"},
      {ErrorKind::InvalidData, "invalid data"},
      {ErrorKind::TimedOut, "timed out"},
      {ErrorKind::Interrupted, "operation interrupted"},
      {ErrorKind::Unsupported, "unsupported"},
      {ErrorKind::UnexpectedEof, "unexpected end of file"},
      {ErrorKind::Other, "other error"},
      {ErrorKind::ConnectionRefused, "connection refused"},
      {ErrorKind::ConnectionReset, "connection reset"},
      {ErrorKind::ConnectionAborted, "connection aborted"},
  };
  // The message is the same for every row, so the differing texts can only come from the kind.
  for (const auto& [kind, text] : table) EXPECT_EQ(speed_test_failure_text(Error(kind, "the message")), text);
}

TEST(SpeedTestTexts, TheRestartIsAWouldBlockErrorRecognisedByItsPayload) {
  // An idle receive also reports WouldBlock, so the kind alone cannot tell a restart from a quiet
  // stream.
  Error restarted = speed_test_restarted_error();
  EXPECT_EQ(restarted.kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(restarted.message(), "speed test restarted after reconnect");
  EXPECT_TRUE(is_speed_test_restarted(restarted));
  // The same kind and text without the payload is not a restart.
  EXPECT_FALSE(is_speed_test_restarted(Error(ErrorKind::WouldBlock, "speed test restarted after reconnect")));
}

TEST(SpeedTestGate, StartNeedsALiveMatchingSessionAndAnIdlePage) {
  SpeedTestStartGate ok{true, true, true, false, false};
  EXPECT_TRUE(speed_test_start_enabled(ok));
  // Each pass copies the enabled gate and flips one condition, so the printed index names the
  // condition that was ignored. A new condition needs its own case as well as a higher bound: a
  // pass without a case leaves the gate enabled and fails.
  for (int i = 0; i < 5; ++i) {
    SpeedTestStartGate g = ok;
    switch (i) {
      case 0: g.session_present = false; break;
      case 1: g.session_connected = false; break;
      case 2: g.session_matches_form = false; break;
      case 3: g.operation_running_or_queued = true; break;
      case 4: g.panel_disabled = true; break;
    }
    EXPECT_FALSE(speed_test_start_enabled(g)) << i;
  }
}

}  // namespace
}  // namespace morva::ssh
