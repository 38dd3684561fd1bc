#include "ssh/helper_channel.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::ssh {
namespace {

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno, "helper channel");
  return {};
}

Error closed_error() { return Error(ErrorKind::NotConnected, "SSH channel closed"); }

int poll_millis(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) return 0;
  return wait.count() > 60'000 ? 60'000 : static_cast<int>(wait.count());
}

}  // namespace

Result<std::unique_ptr<FdHelperChannel>> FdHelperChannel::adopt(int read_fd, int write_fd) {
  auto close_both = [&] {
    ::close(read_fd);
    if (write_fd != read_fd) ::close(write_fd);
  };
  struct stat st {};
  if (::fstat(read_fd, &st) != 0) {
    int e = errno;
    close_both();
    return fail_errno(e, "helper channel");
  }
  bool socket = S_ISSOCK(st.st_mode);
  auto nb = set_nonblocking(read_fd);
  if (nb && write_fd != read_fd) nb = set_nonblocking(write_fd);
  if (!nb) {
    close_both();
    return fail(nb.error());
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int e = errno;
    close_both();
    return fail_errno(e, "helper channel");
  }
  return std::unique_ptr<FdHelperChannel>(new FdHelperChannel(read_fd, write_fd, wake_fd, socket));
}

FdHelperChannel::~FdHelperChannel() {
  close();
  ::close(wake_fd_);
}

Result<ChannelRead> FdHelperChannel::read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) {
  if (read_fd_ < 0) return fail(closed_error());
  if (out.empty()) return ChannelRead{};
  for (bool polled = false;;) {
    ssize_t n = ::read(read_fd_, out.data(), out.size());
    if (n > 0) return ChannelRead{static_cast<size_t>(n), false};
    if (n == 0) return ChannelRead{0, true};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail_errno(errno);
    if (polled) return ChannelRead{};
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_millis(wait));
    if (ready < 0) {
      if (errno == EINTR) return ChannelRead{};
      return fail_errno(errno);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)::read(wake_fd_, &count, sizeof count);
      return ChannelRead{};
    }
    if (ready == 0) return ChannelRead{};
    polled = true;
  }
}

Result<std::optional<size_t>> FdHelperChannel::write_some(std::span<const uint8_t> data,
                                                          std::chrono::milliseconds wait) {
  if (write_fd_ < 0) return fail(closed_error());
  if (data.empty()) return std::optional<size_t>(0);
  for (bool polled = false;;) {
    ssize_t n = socket_ ? ::send(write_fd_, data.data(), data.size(), MSG_NOSIGNAL)
                        : ::write(write_fd_, data.data(), data.size());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail_errno(errno);
    if (polled) return std::optional<size_t>{};
    pollfd pfd{write_fd_, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, poll_millis(wait));
    if (ready < 0 && errno != EINTR) return fail_errno(errno);
    if (ready <= 0) return std::optional<size_t>{};
    polled = true;
  }
}

Status FdHelperChannel::end_write() {
  if (write_fd_ < 0) return fail(closed_error());
  if (socket_ && write_fd_ == read_fd_) {
    if (::shutdown(write_fd_, SHUT_WR) != 0) return fail_errno(errno, "helper channel");
  } else {
    ::close(write_fd_);
  }
  write_fd_ = -1;
  return {};
}

void FdHelperChannel::close() {
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = write_fd_ = -1;
}

void FdHelperChannel::wake() {
  uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

}  // namespace morva::ssh
