/*
 * Holds a sleep inhibitor for a thread by keeping a systemd-inhibit child alive, and releases it
 * by ending that child. The state word and the child's pid are both thread-local, so the thread
 * that took the inhibitor must be the one to release it.
 */
#include "platform/execution_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace morva::platform {
namespace {

// Starts non-zero so that the first successful call does not return 0, which means failure.
thread_local uint32_t thread_state = ES_CONTINUOUS;
thread_local pid_t inhibitor_pid = -1;

// logind runs and the system bus it answers on is there.
bool have_sleep_manager() {
  struct stat st;
  return ::stat("/run/systemd/seats", &st) == 0 && S_ISDIR(st.st_mode) &&
         ::stat("/run/dbus/system_bus_socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

int start_inhibitor() {
  std::vector<std::string> args = {"systemd-inhibit", "--what=sleep", "--who=Morva Clone",
                                   "--why=A disk operation is running", "--mode=block", "sleep", "infinity"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&pid, "systemd-inhibit", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  inhibitor_pid = pid;
  return 0;
}

void stop_inhibitor() {
  if (inhibitor_pid <= 0) return;
  ::kill(inhibitor_pid, SIGTERM);
  while (::waitpid(inhibitor_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Clearing the pid makes a second release do nothing and lets a later request start a new child.
  inhibitor_pid = -1;
}

}  // namespace

uint32_t set_thread_execution_state(uint32_t flags) {
  uint32_t previous = thread_state;
  if (!(flags & ES_CONTINUOUS)) {
    // A one-time reset of idle timers: nothing to hold.
    return previous;
  }
  if (flags & ES_SYSTEM_REQUIRED) {
    if (inhibitor_pid <= 0 && have_sleep_manager()) {
      int rc = start_inhibitor();
      if (rc != 0) {
        errno = rc;
        return 0;
      }
    }
  } else {
    stop_inhibitor();
  }
  // Reached only on success, so a failed start keeps the old state. From a fresh thread,
  // 0x80000001 returns 0x80000000, and a following 0x80000000 returns 0x80000001.
  thread_state = flags;
  return previous;
}

}  // namespace morva::platform
