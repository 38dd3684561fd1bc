#include "disk/device_events.hpp"

#include <cerrno>
#include <future>

#include "disk/sleep_inhibitor.hpp"

namespace morva {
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

  auto report = std::make_shared<std::promise<Status>>();
  std::future<Status> answer = report->get_future();
  std::thread thread;
  try {
    thread = std::thread([shared, report = std::move(report), slice = t.wait_slice_ms]() mutable {
      set_kernel_thread_name("morva-device-events");
      try {
        auto socket = platform::DeviceNotificationSocket::open();
        if (!socket) {
          report->set_value(fail(socket.error()));
        } else {
          report->set_value({});
          report.reset();
          while (!shared->stop.load()) {
            auto pending = (*socket)->take_pending(64);
            if (!pending) break;
            for (const auto& n : *pending)
              if (device_notice_counts(n)) g_changed.store(true);
            if (shared->stop.load()) break;
            auto stopped = platform::wait_stop_or_notice(*shared->stop_event, **socket, slice);
            if (!stopped || *stopped) break;
          }
        }
      } catch (...) {
        // A failing watcher ends like a stopped one; the program goes on without it.
      }
      g_changed.store(false);
      g_active.store(false);
      shared->finished.store(true);
    });
  } catch (const std::system_error& e) {
    g_active.store(false);
    return fail(ErrorKind::Other, std::string("cannot start thread morva-device-events: ") + e.what());
  }

  std::optional<Error> failure;
  if (answer.wait_for(t.startup_timeout) != std::future_status::ready) {
    failure = Error(ErrorKind::TimedOut, "device event thread startup failed: timed out waiting on channel");
  } else {
    try {
      Status s = answer.get();
      if (!s) failure = s.error();
    } catch (const std::future_error&) {
      failure = Error(ErrorKind::TimedOut, "device event thread startup failed: channel is empty and sending half is closed");
    }
  }
  DeviceEventWatcher watcher{shared, std::move(thread)};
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
  if (w.thread.joinable()) {
    if (w.shared->finished.load())
      w.thread.join();
    else
      w.thread.detach();
  }
}

}  // namespace morva
