// Runs a program, or two joined by a pipe, the way a user's shell would, for
// the commands the benchmarks set beside the product.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace morva::bench {

// `first` piped into `second` (or `first` alone when `second` is empty), the
// last one's output into `out`, both programs' errors into /dev/null. True
// when every program exited with 0.
inline bool pipeline_run(const std::vector<std::string>& first, const std::vector<std::string>& second = {},
                         const std::string& out = "/dev/null") {
  auto to_argv = [](const std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    return a;
  };
  const int sink = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int p[2] = {-1, -1};
  if (!second.empty() && pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t a1, a2;
  posix_spawn_file_actions_init(&a1);
  posix_spawn_file_actions_init(&a2);
  posix_spawn_file_actions_adddup2(&a1, second.empty() ? sink : p[1], 1);
  posix_spawn_file_actions_adddup2(&a1, devnull, 2);
  pid_t pid1 = 0, pid2 = 0;
  auto argv1 = to_argv(first);
  if (posix_spawnp(&pid1, argv1[0], &a1, nullptr, argv1.data(), environ) != 0) return false;
  if (!second.empty()) {
    posix_spawn_file_actions_adddup2(&a2, p[0], 0);
    posix_spawn_file_actions_adddup2(&a2, sink, 1);
    posix_spawn_file_actions_adddup2(&a2, devnull, 2);
    auto argv2 = to_argv(second);
    if (posix_spawnp(&pid2, argv2[0], &a2, nullptr, argv2.data(), environ) != 0) return false;
    close(p[0]);
    close(p[1]);
  }
  close(devnull);
  close(sink);
  int st1 = 0, st2 = 0;
  waitpid(pid1, &st1, 0);
  if (pid2) waitpid(pid2, &st2, 0);
  posix_spawn_file_actions_destroy(&a1);
  posix_spawn_file_actions_destroy(&a2);
  return WIFEXITED(st1) && WEXITSTATUS(st1) == 0 && (!pid2 || (WIFEXITED(st2) && WEXITSTATUS(st2) == 0));
}

}  // namespace morva::bench
