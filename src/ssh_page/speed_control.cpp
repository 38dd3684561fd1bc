/*
 * Runs the network speed test of the page's panel. A start hands the session to the starter
 * service and keeps the returned run, whose worker reports through a channel. Polling drains that
 * channel into the panel's result, samples and state, and ends the run on a final message. The
 * panel also remembers the identity key of the session it measured, and polling marks the
 * measurement invalidated once the current key differs.
 */
#include "ssh_page/speed_control.hpp"

#include <cmath>

#include "core/utf8.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

using page_parts::EventLevel;

void log(SshPage& page, EventLevel level, std::string_view message) {
  page_parts::event_log_push(page.window.event_log, level, "Network speed", message);
}

// Redacts before cutting, so the cut cannot split a secret and leave a part that redaction would
// miss.
std::string error_cut(const SshPage& page, std::string_view text) {
  return std::string(utf8_prefix(ssh_page_redacted(page, text), kSpeedErrorChars));
}

// Does nothing without a run, so the stop, the reset and the poll can call it without checking
// first.
void run_end(SpeedPanel& panel) {
  if (!panel.run) return;
  speed_run_end(*panel.run);
  panel.run.reset();
}

}  // namespace

bool speed_start_enabled(const SshPage& page, bool busy) {
  return ssh_session_usable(page) && page.session_endpoint && ssh_session_matches_form(page) &&
         !ssh_preview_workers_running(page) && !busy;
}

void speed_test_start_clicked(SshPage& page) {
  if (page.worker || speed_running(page.speed) || ssh_preview_workers_running(page)) return;
  auto key = ssh_session_identity_key(page);
  if (!key || !ssh_session_usable(page) || !page.services.speed_test_start) return;
  SpeedPanel& panel = page.speed;
  auto started = page.services.speed_test_start(*page.session, panel.duration);
  run_end(panel);
  panel.identity_key = std::move(key);
  panel.result.reset();
  panel.samples.clear();
  panel.scale = 0.0;
  // Restarts the graph's clock, so the first scale update does not count the time since an earlier
  // test.
  panel.last_frame = page.window.services.now();
  if (!started) {
    panel.state = SpeedState::Failed;
    panel.error = error_cut(page, started.error().to_string());
    log(page, EventLevel::Error, "Network speed test failed; see the setup panel for details.");
    return;
  }
  panel.run.emplace(std::move(*started));
  panel.state = SpeedState::Running;
  panel.error.reset();
  log(page, EventLevel::Info, "Generated-data network speed test started.");
}

void speed_test_stop(SshPage& page) {
  run_end(page.speed);
  page.speed.state = SpeedState::Stopped;
  // Written as a negated comparison so that NaN is dropped as well as zero and negative rates.
  if (page.speed.result && !(*page.speed.result > 0.0)) page.speed.result.reset();
  log(page, EventLevel::Info, "Network speed test stopped.");
}

void ssh_speed_test_reset(SshPage& page) {
  if (speed_running(page.speed)) speed_test_stop(page);
  run_end(page.speed);
  page.speed.state = SpeedState::Invalidated;
  page.speed.result.reset();
  page.speed.samples.clear();
  page.speed.scale = 0.0;
  page.speed.error.reset();
}

void speed_messages_poll(SshPage& page) {
  SpeedPanel& panel = page.speed;
  std::optional<SpeedState> final_state;
  while (panel.run && panel.run->updates && !final_state) {
    auto message = panel.run->updates->try_recv();
    if (!message) {
      // A channel closed without a final message counts as Stopped, so the panel cannot stay in
      // Running after its worker is gone. Any other error only ends this frame's drain.
      if (message.error() == RecvError::Closed) final_state = SpeedState::Stopped;
      break;
    }
    if (auto* s = std::get_if<speed_update::Sample>(&*message)) {
      const double rate = s->current.rate;
      if (std::isfinite(rate) && rate > 0.0)
        panel.result = rate;
      else
        panel.result.reset();
      // Each sample message brings its own history, so the list is rebuilt rather than extended.
      // Rates of 0 stay in the graph although the result above needs more than 0; surplus entries
      // are dropped from the front.
      panel.samples.clear();
      for (const auto& sample : s->history)
        if (std::isfinite(sample.rate) && sample.rate >= 0.0) panel.samples.push_back(sample);
      while (panel.samples.size() > kSpeedSamplesShown) panel.samples.pop_front();
    } else if (std::holds_alternative<speed_update::Restarted>(*message)) {
      panel.samples.clear();
      page_parts::event_log_push(page.window.event_log, EventLevel::Warning, "Speed test restarted",
                                 "Connection recovered; restarting the speed measurement and clearing old samples.");
    } else if (std::holds_alternative<speed_update::Done>(*message)) {
      log(page, EventLevel::Info, "Network speed test completed.");
      final_state = SpeedState::Completed;
    } else if (std::holds_alternative<speed_update::Stopped>(*message)) {
      final_state = SpeedState::Stopped;
    } else if (auto* f = std::get_if<speed_update::Failed>(&*message)) {
      panel.error = error_cut(page, f->text);
      log(page, EventLevel::Error, "Network speed test failed; see the setup panel for details.");
      final_state = SpeedState::Failed;
    }
  }
  // Ended only after the loop, because `run_end` destroys the run that owns the channel being
  // read.
  if (final_state) {
    run_end(panel);
    panel.state = *final_state;
  }
  if (panel.state == SpeedState::Idle) return;
  const auto current = ssh_session_identity_key(page);
  // This also applies to a finished test, whose figures belong to the earlier session. The stop
  // comes first because it sets Stopped, which the next line replaces with Invalidated.
  if (current != panel.identity_key) {
    if (speed_running(panel)) speed_test_stop(page);
    panel.state = SpeedState::Invalidated;
  }
}

void speed_scale_update(SshPage& page) {
  SpeedPanel& panel = page.speed;
  const auto now = page.window.services.now();
  // The step is given in seconds of elapsed time, so the scale's movement follows the clock and
  // not the frame count.
  const double dt = std::chrono::duration<double>(now - panel.last_frame).count();
  panel.last_frame = now;
  panel.scale = speed_scale_next(panel.scale, panel.samples, dt);
}

SpeedTestStarter default_speed_test_starter() {
  return [](const ssh::SshSession& session, std::uint8_t duration) -> Result<SpeedTestRun> {
    auto started = MORVA_TRY(ssh::speed_test_start(session, duration));
    SpeedTestRun run;
    run.cancel = started.handle.cancel;
    run.interrupt = std::move(started.handle.interrupt);
    run.thread.emplace(std::move(started.handle.thread));
    run.updates.emplace(std::move(started.updates));
    return run;
  };
}

}  // namespace morva::ssh_page
