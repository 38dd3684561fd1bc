#include "disk/device_events.hpp"

#include <cerrno>

#include "core/channel.hpp"
#include "core/named_thread.hpp"

namespace morva::disk {
namespace {

std::atomic<bool> g_active{false};
std::atomic<bool> g_changed{false};

}  // namespace

bool devices_changed_take() { return g_changed.exchange(false); }
bool device_watcher_active() { return g_active.load(); }

Error windows_api_error(const std::string& call) {
  int code = errno;
  return Error(ErrorKind::Other, call + " failed with Windows error " + std::to_string(code));
}

bool device_notice_counts(const platform::DeviceNotice& n) {
  if (n.overflow) return true;
  if (n.subsystem != "block") return false;
  if (n.devtype != "disk" && n.devtype != "partition") return false;
  return n.action == "add" || n.action == "remove" || n.action == "change";
}

Result<DeviceEventWatcher> device_event_watcher_start(const DeviceWatcherTimings& t) {
  bool expected = false;
  if (!g_active.compare_exchange_strong(expected, true))
    return fail(ErrorKind::AlreadyExists, "disk event watcher already active");
  g_changed.store(false);
  auto shared = std::make_shared<DeviceWatcherShared>();
  auto stop_event = platform::StopEvent::create();
  if (!stop_event) {
    Error e = windows_api_error("CreateEventW");
    g_active.store(false);
    return fail(e);
  }
  shared->stop_event = std::move(*stop_event);

  auto [report_tx, report_rx] = channel<Status>(1);
  auto worker = spawn_named("morva-device-events", [shared, report = std::move(report_tx),
                                                    slice = t.wait_slice_ms]() mutable -> Status {
    struct Finish {
      DeviceWatcherShared& s;
      ~Finish() {
        g_changed.store(false);
        g_active.store(false);
        s.finished.store(true);
      }
    } finish{*shared};
    auto socket = platform::DeviceNotificationSocket::open();
    if (!socket) {
      report.send(fail(socket.error()));
      return {};
    }
    if (report.send(Status{})) return fail(ErrorKind::Other, "device event watcher startup receiver closed");
    while (!shared->stop.load()) {
      auto pending = (*socket)->take_pending(64);
      if (!pending) break;
      for (const auto& n : *pending)
        if (device_notice_counts(n)) g_changed.store(true);
      if (shared->stop.load()) break;
      auto stopped = platform::wait_stop_or_notice(*shared->stop_event, **socket, slice);
      if (!stopped || *stopped) break;
    }
    return {};
  });
  if (!worker) {
    g_active.store(false);
    return fail(worker.error());
  }

  std::optional<Error> failure;
  auto answer = report_rx.recv_timeout(t.startup_timeout);
  if (!answer) {
    failure = Error(ErrorKind::TimedOut, answer.error() == RecvError::Closed
                                             ? "device event thread startup failed: channel is empty and sending half is closed"
                                             : "device event thread startup failed: timed out waiting on channel");
  } else if (!*answer) {
    failure = answer->error();
  }
  DeviceEventWatcher watcher{shared, std::move(*worker)};
  if (failure) {
    device_event_watcher_stop(std::move(watcher), t);
    return fail(*failure);
  }
  return watcher;
}

void device_event_watcher_stop(DeviceEventWatcher w, const DeviceWatcherTimings& t) {
  if (!w.shared) return;
  w.shared->stop.store(true);
  w.shared->stop_event->set();
  auto deadline = std::chrono::steady_clock::now() + t.stop_wait;
  while (!w.shared->finished.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(t.stop_poll);
  if (w.thread) {
    if (w.shared->finished.load())
      (void)w.thread->join();  // a thread that ended abnormally is ignored
    // otherwise the handle is dropped and the thread left running detached
    w.thread.reset();
  }
}

}  // namespace morva::disk
