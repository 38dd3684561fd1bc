// The process's device-event watcher: one background thread
// "morva-device-events" that sets the process-wide `devices_changed` flag when
// disks or partitions (volumes) appear, disappear or change, or when notices
// were lost. The window takes the flag once per frame; the watcher refreshes
// nothing itself.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <optional>

#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "platform/device_notifications.hpp"

namespace morva::disk {

// Reads and clears the flag in one atomic exchange.
bool devices_changed_take();
// Whether a watcher exists in this process.
bool device_watcher_active();

struct DeviceWatcherShared {
  std::unique_ptr<platform::StopEvent> stop_event;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

struct DeviceEventWatcher {
  std::shared_ptr<DeviceWatcherShared> shared;
  std::optional<WorkerHandle<Status>> thread;
};

struct DeviceWatcherTimings {
  std::chrono::milliseconds startup_timeout{5000};
  std::chrono::milliseconds stop_wait{500};
  std::chrono::milliseconds stop_poll{5};
  int wait_slice_ms = 50;
};

Result<DeviceEventWatcher> device_event_watcher_start(const DeviceWatcherTimings& timings = {});
void device_event_watcher_stop(DeviceEventWatcher watcher, const DeviceWatcherTimings& timings = {});

// Whether one notice is a disk or volume change that the window must see.
bool device_notice_counts(const platform::DeviceNotice& notice);

// "<call> failed with Windows error <code>" with the thread's last error.
Error windows_api_error(const std::string& call);

}  // namespace morva::disk
