// What the elevation tests' stand-ins (the "elevated" program, the launcher)
// need of their own process: the command line they were started with, whether
// a process is their child, and a ready-event signal sent by another user.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/abstract_socket.hpp"

namespace morva::test {

// The arguments of this process, from /proc/self/cmdline.
inline std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string cur;
  for (char c; in.get(c);) {
    if (c == '\0') args.push_back(std::exchange(cur, {}));
    else cur.push_back(c);
  }
  return args;
}

// True while `pid` is a child of this process (its parent in /proc/<pid>/stat).
inline bool is_our_child(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent == ::getpid();
}

// Signals the ready event `name` from a forked child running as nobody (uid and
// gid 65534), a stranger to the waiting starter. True when that child's
// datagram was delivered to a bound event.
inline bool ready_event_signal_as_nobody(const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(9);
    const auto address = platform::abstract_socket_address(name);
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!address || sock < 0) ::_exit(8);
    const char byte = 1;
    ::_exit(::sendto(sock, &byte, 1, MSG_NOSIGNAL, address->get(), address->length) == 1 ? 0 : 7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace morva::test
