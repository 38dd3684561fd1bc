/*
 * Carries a one-shot "ready" signal between two processes over a named datagram socket. The
 * starting side binds the name, launches the child, then waits on the socket and the child's pidfd
 * together; the other side sends one datagram to the same name. The name must be bound before the
 * child can signal, because a datagram sent to an unbound name is lost and the sender ignores the
 * failure. What a datagram contains has no meaning: its sender's credentials decide whether it
 * counts.
 */
#include "platform/elevation_ready_event.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/abstract_socket.hpp"

namespace morva::platform {
namespace {

constexpr std::chrono::milliseconds kPromptLook{100};

// An empty name is refused here as well as one that does not fit, so creating reports InvalidInput
// and signalling quietly does nothing.
Result<std::pair<sockaddr_un, socklen_t>> abstract_address(const std::string& name) {
  auto a = name.empty() ? std::nullopt : abstract_socket_address(name);
  if (!a) return fail(ErrorKind::InvalidInput, "ready event name does not fit a socket address");
  return std::pair{a->addr, a->length};
}

// Reads one datagram; true when its sender is the started process or user 0.
bool datagram_accepted(int fd, pid_t child) {
  char data[64];
  // The CMSG macros read headers in place, hence the alignment; there is room for one set of
  // credentials.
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
      // With child 4200, a datagram from pid 4200 under uid 1000 counts, and so does one from pid
      // 4300 under uid 0, but pid 4300 under uid 1000 does not.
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
  // Credentials are switched on before the bind, so no datagram can reach the name while they are
  // still off.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return fail_errno(errno, "ready event credentials");
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) return fail(ErrorKind::AlreadyExists, "ready event already exists");
    return fail_errno(errno, "ready event bind");
  }
  // The returned handle owns the name: closing the socket frees it for another bind.
  return sock;
}

Result<ReadyWaitEnd> ready_event_wait(const FileHandle& event, const LaunchedProcess& process,
                                      std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  // Empty while the prompt is open. Once set it is not moved again, so later rounds share one time
  // budget. A command name that cannot be read also differs from the expected one and starts the
  // clock.
  std::optional<Clock::time_point> deadline;
  while (true) {
    // The name is looked at from a tenth of a second on: right after the start
    // the child may still carry this process's name, which it keeps until its
    // exec completes.
    if (!deadline && Clock::now() - started >= kPromptLook &&
        process_command_name(process.pid) != process.command_name)
      deadline = Clock::now() + timeout;
    // While the prompt is open, look again for its end every tenth of a second.
    long long wait_ms = kPromptLook.count();
    if (deadline) {
      wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The remainder is cut to whole milliseconds, so less than 1 ms left ends the wait. This
      // also keeps a negative value, which would mean no time limit, away from poll.
      if (wait_ms <= 0) return ReadyWaitEnd::TimedOut;
    }
    pollfd fds[2] = {{event.fd(), POLLIN, 0}, {process.pidfd.fd(), POLLIN, 0}};
    // The cap keeps the cast to int in range. 1 << 30 ms is about 12 days; a longer wait simply
    // goes round the loop again.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "ready event wait");
    }
    if (n == 0) continue;
    if (fds[0].revents & POLLIN) {
      // Drain what is queued; any accepted datagram is the signal.
      bool accepted = false;
      // The bound keeps a steady stream of datagrams from holding the loop here; whatever is left
      // wakes the next poll.
      for (int i = 0; i < 64; ++i) {
        pollfd one{event.fd(), POLLIN, 0};
        if (::poll(&one, 1, 0) <= 0 || !(one.revents & POLLIN)) break;
        // The call stands left of the || so that each datagram is still read after one was
        // accepted.
        accepted = datagram_accepted(event.fd(), process.pid) || accepted;
      }
      if (accepted) return ReadyWaitEnd::Signalled;
    }
    // Polling the pidfd does not reap the child; that is left to the caller.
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
