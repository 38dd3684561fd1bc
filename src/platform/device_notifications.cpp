/*
 * Receives the kernel's device messages and lets a loop wait for them or for a stop request.
 * take_pending reads the non-blocking netlink socket and gives each datagram to parse_uevent;
 * wait_stop_or_notice polls that socket together with the StopEvent's eventfd, so a caller can
 * wait first and then drain.
 */
#include "platform/device_notifications.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morva::platform {

std::optional<DeviceNotice> parse_uevent(std::string_view m) {
  // A message is a head and then KEY=value fields, with NULs between them: add@/devices/x,
  // ACTION=add, DEVNAME=sda. Unless the head has an @ after at least one character, there is no
  // notice.
  size_t first_end = m.find('\0');
  std::string_view head = m.substr(0, first_end);
  size_t at = head.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  DeviceNotice n;
  n.action = std::string(head.substr(0, at));
  size_t pos = first_end == std::string_view::npos ? m.size() : first_end + 1;
  while (pos < m.size()) {
    size_t end = m.find('\0', pos);
    if (end == std::string_view::npos) end = m.size();
    std::string_view kv = m.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "ACTION") n.action = std::string(v);
    else if (k == "SUBSYSTEM") n.subsystem = std::string(v);
    else if (k == "DEVTYPE") n.devtype = std::string(v);
    else if (k == "DEVNAME") n.devname = std::string(v);
  }
  return n;
}

Result<std::unique_ptr<DeviceNotificationSocket>> DeviceNotificationSocket::open() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return fail_errno(errno, "cannot open the device notification socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own messages
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail_errno(e, "cannot bind the device notification socket");
  }
  return std::unique_ptr<DeviceNotificationSocket>(new DeviceNotificationSocket(fd));
}

DeviceNotificationSocket::~DeviceNotificationSocket() { ::close(fd_); }

Result<std::vector<DeviceNotice>> DeviceNotificationSocket::take_pending(size_t max) {
  std::vector<DeviceNotice> out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ENOBUFS) {
        // The kernel dropped messages because the receive buffer was full. The loss becomes an
        // entry of its own in the list, and reading goes on.
        DeviceNotice overflow;
        overflow.overflow = true;
        out.push_back(overflow);
        continue;
      }
      return fail_errno(errno, "device notification receive failed");
    }
    if (auto notice = parse_uevent(std::string_view(buf, static_cast<size_t>(n)))) out.push_back(std::move(*notice));
  }
  return out;
}

Result<std::unique_ptr<StopEvent>> StopEvent::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail_errno(errno, "cannot create the stop event");
  return std::unique_ptr<StopEvent>(new StopEvent(fd));
}

StopEvent::~StopEvent() { ::close(fd_); }

void StopEvent::set() {
  // An eventfd takes 8-byte writes that add to its counter. wait_stop_or_notice polls it without
  // reading, so one set also ends later waits.
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

Result<bool> wait_stop_or_notice(const StopEvent& stop, const DeviceNotificationSocket& socket, int timeout_ms) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {socket.fd(), POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail_errno(errno, "wait failed");
    // True when stop is set, even if a notice is ready too; false for a notice and for a timeout
    // alike.
    return (fds[0].revents & POLLIN) != 0;
  }
}

}  // namespace morva::platform
