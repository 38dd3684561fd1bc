#include "helper_client/speed_test_worker.hpp"

#include <exception>

namespace morva::ssh {
namespace {

bool flag_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// The worker's view of one measurement: the start instant, the window and
// the emission rule.
class Measurement {
 public:
  Measurement(const SpeedTestTiming& timing, Sender<SpeedTestUpdate>& updates) : timing_(timing), updates_(updates) {
    restart();
  }

  void restart() {
    start_ = timing_.now();
    window_ = SpeedSampleWindow{};
    last_emitted_ = SpeedTime(0);
    data_seen_ = false;
  }

  SpeedTime elapsed() const {
    auto now = timing_.now();
    return now > start_ ? std::chrono::duration_cast<SpeedTime>(now - start_) : SpeedTime(0);
  }
  bool data_seen() const { return data_seen_; }

  // False when the page's end of the channel is gone.
  bool add(uint64_t bytes) {
    if (bytes > 0) data_seen_ = true;
    auto sample = window_.add(bytes, elapsed());
    if (!sample || !speed_test_emission_due(*sample, last_emitted_)) return true;
    return send_sample(*sample);
  }

  // The window's last sample, sent at once; returns the elapsed time it used.
  SpeedTime finish() {
    SpeedTime t = elapsed();
    if (auto sample = window_.finish(t)) (void)send_sample(*sample);
    return t;
  }

 private:
  bool send_sample(const SpeedSample& sample) {
    return !updates_.send(speed_update::Sample{window_.history_copy(), sample}).has_value();
  }

  const SpeedTestTiming& timing_;
  Sender<SpeedTestUpdate>& updates_;
  SteadyTime start_{};
  SpeedSampleWindow window_;
  SpeedTime last_emitted_{0};
  bool data_seen_ = false;
};

// Whole seconds of `t`, one more when its fraction is at least 0.75 s.
uint64_t rounded_seconds(SpeedTime t) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(t);
  uint64_t seconds = static_cast<uint64_t>(whole.count());
  if (t - whole >= std::chrono::milliseconds(750)) ++seconds;
  return seconds;
}

void slot_clear(const SpeedTestInterrupt& slot) {
  if (!slot) return;
  std::function<void()> dropped;
  std::lock_guard lock(slot->mutex);
  dropped = std::move(slot->setter);
  slot->setter = nullptr;
}

// The measuring loop over an open source; sends the final update.
void measure(SpeedTestSource& source, SpeedTestWorkerInputs& in, uint8_t duration_seconds) {
  auto& updates = in.updates;
  auto send_final = [&](SpeedTestUpdate u) { (void)updates.send(std::move(u)); };
  const SpeedTime duration = std::chrono::seconds(duration_seconds);
  Measurement m(in.timing, updates);
  PageAlignedBytes storage = page_aligned_bytes(kSpeedTestWorkerBufferBytes);
  std::span<uint8_t> buffer(storage.get(), kSpeedTestWorkerBufferBytes);
  while (!flag_set(in.cancel)) {
    if (m.elapsed() >= duration && m.data_seen()) {
      m.finish();
      send_final(speed_update::Done{});
      return;
    }
    auto read = speed_test_source_read(source, buffer);
    if (read && *read > 0) {
      if (!m.add(*read)) return;
      continue;
    }
    if (read) {
      SpeedTime t = m.finish();
      if (rounded_seconds(t) < duration_seconds)
        send_final(speed_update::Failed{std::string(kSpeedTestEndedEarlyText)});
      else
        send_final(speed_update::Done{});
      return;
    }
    const Error& e = read.error();
    if (is_speed_test_restarted(e)) {
      m.restart();
      send_final(speed_update::Restarted{});
      continue;
    }
    if (e.kind() == ErrorKind::WouldBlock) {
      if (!m.add(0)) return;
      continue;
    }
    if (flag_set(in.cancel)) {
      m.finish();
      send_final(speed_update::Stopped{});
    } else {
      send_final(speed_update::Failed{speed_test_failure_text(e)});
    }
    return;
  }
  m.finish();
  send_final(speed_update::Stopped{});
}

}  // namespace

void speed_test_interrupt_fire(const SpeedTestInterrupt& slot) {
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  std::function<void()> setter = std::move(slot->setter);
  slot->setter = nullptr;
  if (setter) setter();
}

void speed_test_worker(SpeedTestWorkerInputs in) {
  auto send_final = [&](SpeedTestUpdate u) { (void)in.updates.send(std::move(u)); };
  if (!in.cancel) in.cancel = std::make_shared<std::atomic<bool>>(false);
  if (flag_set(in.cancel)) {
    send_final(speed_update::Stopped{});
    return;
  }
  const uint8_t seconds = speed_test_duration_seconds(in.duration_index);
  auto opened = in.open ? in.open(in.session, seconds, in.cancel)
                        : speed_test_source_open(in.session, seconds, in.cancel, in.timing);
  if (!opened) {
    if (flag_set(in.cancel))
      send_final(speed_update::Stopped{});
    else
      send_final(speed_update::Failed{speed_test_failure_text(opened.error())});
    return;
  }
  SpeedTestSource source = std::move(*opened);
  std::function<void()> setter = [flag = source.cancel] {
    if (flag) flag->store(true, std::memory_order_release);
  };
  if (in.interrupt) {
    std::lock_guard lock(in.interrupt->mutex);
    in.interrupt->setter = setter;  // a setter left there is dropped uncalled
  }
  if (flag_set(in.cancel)) {
    setter();
    send_final(speed_update::Stopped{});
    slot_clear(in.interrupt);
    speed_test_source_close(source);
    return;
  }
  // A reconnect replaces the source but keeps its read-cancel flag, so the
  // setter in the slot stays valid for the whole test.
  measure(source, in, seconds);
  slot_clear(in.interrupt);
  speed_test_source_close(source);
}

Result<SpeedTestStarted> speed_test_start(const SshSession& session, uint8_t duration_index,
                                          const SpeedTestTiming& timing, SpeedTestOpener open) {
  auto [tx, rx] = channel<SpeedTestUpdate>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<SpeedTestInterruptSlot>();
  SshSession clone = session.shared && session.initial ? ssh_session_handle_clone(session) : session;
  SpeedTestWorkerInputs in{tx, cancel, std::move(clone), duration_index, slot, timing, std::move(open)};
  SpeedTestHandle handle;
  handle.cancel = cancel;
  handle.interrupt = [slot] { speed_test_interrupt_fire(slot); };
  try {
    handle.thread = std::thread([in = std::move(in), panic = std::move(tx)]() mutable {
      try {
        speed_test_worker(std::move(in));
      } catch (...) {
        (void)panic.send(speed_update::Failed{"speed test worker panicked"});
      }
    });
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, std::string("could not start the speed test thread: ") + e.what());
  }
  return SpeedTestStarted{std::move(handle), std::move(rx)};
}

void speed_test_stop(SpeedTestPanel& panel, const SpeedTestLog& log) {
  if (panel.handle) {
    if (panel.handle->cancel) panel.handle->cancel->store(true, std::memory_order_release);
    if (panel.handle->interrupt) {
      auto interrupt = std::move(panel.handle->interrupt);
      panel.handle->interrupt = nullptr;
      interrupt();
    }
    if (panel.handle->thread.joinable()) panel.handle->thread.join();
    panel.handle.reset();
    panel.updates.reset();
  }
  panel.state = SpeedTestPanelState::Stopped;
  if (!(panel.rate && *panel.rate > 0.0)) panel.rate.reset();
  if (log) log(kSpeedTestLogCategory, kSpeedTestStoppedMessage);
}

}  // namespace morva::ssh
