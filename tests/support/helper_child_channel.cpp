/*
 * Spawns a child with one end of a socketpair as its stdin, stdout and stderr, and wraps the other
 * end in a channel for the client. A failed step in the constructor leaves its reason in `error_`
 * and no channel. `wait_exit` and the destructor share `reaped_`, so a child is waited for once.
 */
#include "support/helper_child_channel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/helper_client.hpp"
#include "support/process.hpp"

namespace morva::test {

HelperChild::HelperChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) argv = {helper_binary_path()};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  SpawnArrays arrays(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, while both original ends keep it. The
  // child therefore holds no copy of the client's end.
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, arrays.argv(), arrays.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    error_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
    return;
  }
  // Kept before the channel is adopted, so the destructor still ends the child when `adopt` fails.
  pid_ = pid;
  auto channel = ssh::FdHelperChannel::adopt(sv[0], sv[0]);
  if (!channel) {
    error_ = channel.error().message();
    return;
  }
  channel_ = std::move(*channel);
}

int HelperChild::wait_exit(int timeout_ms) {
  if (pid_ <= 0 || reaped_) return -1;
  // Ending the write side first lets a child that reads until end of input finish by itself.
  if (channel_) (void)channel_->end_write();
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HelperChild::~HelperChild() {
  if (channel_) channel_->close();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace morva::test
