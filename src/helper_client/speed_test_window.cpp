#include "helper_client/speed_test_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "helper_client/transport_wait.hpp"

namespace morva::ssh {
namespace {

SpeedTime saturating_sub(SpeedTime a, SpeedTime b) { return a > b ? a - b : SpeedTime(0); }

bool rate_shown(std::optional<double> rate) { return rate && (*rate == 0.0 || (*rate > 0.0 && std::isfinite(*rate))); }

// One decimal, independent of the locale.
std::string one_decimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  if (ec != std::errc()) return "—";
  return std::string(buf, end);
}

std::string rate_text(std::optional<double> rate, double factor, std::string_view unit) {
  std::string out;
  if (rate_shown(rate)) {
    // A zero rate (also a negative zero) reads 0.0.
    out = *rate == 0.0 ? std::string("0.0") : one_decimal(*rate * factor / 1'000'000.0);
  } else {
    out = "—";
  }
  out += ' ';
  out += unit;
  return out;
}

double unit_fraction(double value) {
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace

uint8_t speed_test_duration_seconds(uint8_t index) {
  return index < kSpeedTestDurationCount ? kSpeedTestDurations[index] : 0;
}

std::string_view speed_test_duration_text(uint8_t index) {
  static constexpr std::string_view texts[] = {"5 s", "10 s", "30 s"};
  return index < kSpeedTestDurationCount ? texts[index] : std::string_view();
}

bool speed_test_duration_supported(uint8_t seconds) { return seconds == 5 || seconds == 10 || seconds == 30; }

std::optional<SpeedSample> SpeedSampleWindow::add(uint64_t bytes, SpeedTime t) {
  if (!first_) first_ = t;
  if (!bucket_start_) {
    bucket_start_ = t;
    bucket_bytes_ = bytes;
    return std::nullopt;
  }
  bucket_bytes_ = saturating_add(bucket_bytes_, bytes);
  if (t < *bucket_start_ || t - *bucket_start_ < kSpeedBucketLength) return std::nullopt;
  closed_.push_back(Bucket{t, bucket_bytes_});
  bucket_start_ = t;
  bucket_bytes_ = 0;
  drop_old(t);
  return sample_at(t, *first_);
}

std::optional<SpeedSample> SpeedSampleWindow::finish(SpeedTime t) {
  closed_.push_back(Bucket{t, bucket_bytes_});
  bucket_start_.reset();
  bucket_bytes_ = 0;
  drop_old(t);
  return sample_at(t, first_.value_or(SpeedTime(0)));
}

void SpeedSampleWindow::drop_old(SpeedTime t) {
  const SpeedTime cutoff = saturating_sub(t, kSpeedRateSpan);
  while (!closed_.empty() && closed_.front().time < cutoff) closed_.pop_front();
}

std::optional<SpeedSample> SpeedSampleWindow::sample_at(SpeedTime t, SpeedTime first) {
  const SpeedTime span = std::min(saturating_sub(t, first), kSpeedRateSpan);
  if (span == SpeedTime(0)) return std::nullopt;
  double bytes = 0.0;
  for (const Bucket& b : closed_) bytes += static_cast<double>(b.bytes);
  SpeedSample sample{bytes / std::chrono::duration<double>(span).count(), t};
  history_.push_back(sample);
  while (!history_.empty() && saturating_sub(t, history_.front().time) > kSpeedHistorySpan) history_.pop_front();
  return sample;
}

bool speed_test_emission_due(const SpeedSample& sample, SpeedTime& last_emitted) {
  if (sample.time < last_emitted || sample.time - last_emitted < kSpeedEmissionInterval) return false;
  last_emitted = sample.time;
  return true;
}

GraphPoint speed_test_graph_point(const SpeedSample& sample, float x0, float y0, float x1, float y1,
                                  double duration_seconds, double max_rate) {
  const double seconds = std::chrono::duration<double>(sample.time).count();
  const double fx = unit_fraction(seconds / duration_seconds);
  const double fy = unit_fraction(sample.rate / max_rate);
  return GraphPoint{static_cast<float>(x0 + fx * (x1 - x0)), static_cast<float>(y1 - fy * (y1 - y0))};
}

std::string speed_test_rate_bytes_text(std::optional<double> rate) { return rate_text(rate, 1.0, "MB/s"); }
std::string speed_test_rate_bits_text(std::optional<double> rate) { return rate_text(rate, 8.0, "Mbps"); }

TextPair speed_test_status_word(SpeedTestPanelState state) {
  switch (state) {
    case SpeedTestPanelState::Ready: return {"Ready", "Listo"};
    case SpeedTestPanelState::Running: return {"Running", "En curso"};
    case SpeedTestPanelState::Stopped: return {"Stopped", "Detenida"};
    case SpeedTestPanelState::Done: return {"Done", "Finalizada"};
    case SpeedTestPanelState::Error: return {"Error", "Error"};
    case SpeedTestPanelState::PreviousEndpoint: return {"Previous endpoint", "Conexión anterior"};
  }
  return {"Ready", "Listo"};
}

std::string speed_test_failure_text(const Error& error) { return std::string(error_kind_description(error.kind())); }

bool speed_test_start_enabled(const SpeedTestStartGate& gate) {
  return gate.session_present && gate.session_connected && gate.session_matches_form &&
         !gate.operation_running_or_queued && !gate.panel_disabled;
}

}  // namespace morva::ssh
