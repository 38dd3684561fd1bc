#include "platform/elevation_ready_event.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/abstract_socket.hpp"

namespace morva::platform {
namespace {

Result<std::pair<sockaddr_un, socklen_t>> abstract_address(const std::string& name) {
  auto a = name.empty() ? std::nullopt : abstract_socket_address(name);
  if (!a) return fail(ErrorKind::InvalidInput, "ready event name does not fit a socket address");
  return std::pair{a->addr, a->length};
}

// Reads one datagram; true when its sender is the started process or user 0.
bool datagram_accepted(int fd, pid_t child) {
  char data[64];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      return cred.pid == child || cred.uid == 0;
    }
  }
  return false;
}

}  // namespace

Result<FileHandle> ready_event_create(const std::string& name) {
  const auto [addr, len] = MORVA_TRY(abstract_address(name));
  FileHandle sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return fail_errno(errno, "ready event socket");
  const int on = 1;
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return fail_errno(errno, "ready event credentials");
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) return fail(ErrorKind::AlreadyExists, "ready event already exists");
    return fail_errno(errno, "ready event bind");
  }
  return sock;
}

Result<ReadyWaitEnd> ready_event_wait(const FileHandle& event, const LaunchedProcess& process,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadyWaitEnd::TimedOut;
    pollfd fds[2] = {{event.fd(), POLLIN, 0}, {process.pidfd.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "ready event wait");
    }
    if (n == 0) continue;
    if (fds[0].revents & POLLIN) {
      // Drain what is queued; any accepted datagram is the signal.
      bool accepted = false;
      for (int i = 0; i < 64; ++i) {
        pollfd one{event.fd(), POLLIN, 0};
        if (::poll(&one, 1, 0) <= 0 || !(one.revents & POLLIN)) break;
        accepted = datagram_accepted(event.fd(), process.pid) || accepted;
      }
      if (accepted) return ReadyWaitEnd::Signalled;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) return ReadyWaitEnd::ProcessEnded;
  }
}

void ready_event_signal(const std::string& name) {
  auto addr = abstract_address(name);
  if (!addr) return;
  FileHandle sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return;
  const char byte = 1;
  (void)::sendto(sock.fd(), &byte, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
}

}  // namespace morva::platform
