// Disk and volume arrival and removal notices, the stand-in for
// RegisterDeviceNotificationW on a message-only window.
//
// Linux backend: a NETLINK_KOBJECT_UEVENT socket on the kernel's group. Each
// kernel message becomes one notice with its action, subsystem and device
// type; a receive overflow (ENOBUFS: notices were lost) becomes a notice of
// its own, as DBT_DEVNODES_CHANGED says "something changed". The kernel sends
// these messages only into the initial network namespace; attaching a loop
// device sends "change", not "add".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace morva::platform {

struct DeviceNotice {
  bool overflow = false;
  std::string action;     // "add", "remove", "change", ...
  std::string subsystem;  // "block", "usb", ...
  std::string devtype;    // "disk", "partition", ...
  std::string devname;
};

// Parses one kernel uevent message ("action@devpath" then NUL-separated
// KEY=VALUE fields); nullopt when it is not one.
std::optional<DeviceNotice> parse_uevent(std::string_view message);

class DeviceNotificationSocket {
 public:
  static Result<std::unique_ptr<DeviceNotificationSocket>> open();
  ~DeviceNotificationSocket();
  DeviceNotificationSocket(const DeviceNotificationSocket&) = delete;
  DeviceNotificationSocket& operator=(const DeviceNotificationSocket&) = delete;

  int fd() const { return fd_; }
  // Takes up to `max` pending notices without waiting.
  Result<std::vector<DeviceNotice>> take_pending(size_t max);

 private:
  explicit DeviceNotificationSocket(int fd) : fd_(fd) {}
  int fd_;
};

// A manual-reset event: set once, seen by every wait.
class StopEvent {
 public:
  static Result<std::unique_ptr<StopEvent>> create();
  ~StopEvent();
  void set();
  int fd() const { return fd_; }

 private:
  explicit StopEvent(int fd) : fd_(fd) {}
  int fd_;
};

// Waits until the stop event is set or `socket` has data, at most `timeout_ms`.
// Returns true when the stop event is set.
Result<bool> wait_stop_or_notice(const StopEvent& stop, const DeviceNotificationSocket& socket, int timeout_ms);

}  // namespace morva::platform
