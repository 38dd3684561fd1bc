/*
 * Starts children with posix_spawnp and talks to them over three pipes. spawn_piped builds the
 * argument and environment arrays, wires the pipes to the child's standard streams and hands back
 * the parent's ends; run_child drives those ends from one poll loop until both outputs have closed
 * and the input is done, then reaps the child. run_ok puts a test failure on top of run_child.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace morva::test {

// The pointer arrays point into args_ and env_, so each string vector is filled completely before
// pointers into it are taken; growing one afterwards would leave dangling pointers. Both arrays
// end in the null pointer that posix_spawn needs.
SpawnArrays::SpawnArrays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : args_(argv) {
  for (auto& a : args_) argp_.push_back(a.data());
  argp_.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Runs after the inherited variables are in the map, so a given entry wins: inherited A=1 with
  // env {A: 2} yields the single entry A=2.
  for (auto& [k, v] : env) merged[k] = v;
  for (auto& [k, v] : merged) env_.push_back(k + "=" + v);
  for (auto& s : env_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

// argv needs at least one entry, since its first one names the program. Every pipe end is
// close-on-exec, but dup2 clears that flag on descriptors 0 to 2, so the child keeps just its
// three streams and not the parent's ends.
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  PipedChild child;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    child.error = "pipe failed";
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  SpawnArrays arrays(argv, env);
  pid_t pid;
  int rc = posix_spawnp(&pid, arrays.argv()[0], &actions, nullptr, arrays.argv(), arrays.envp());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end of stdout or stderr, reading
  // that pipe would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so strerror takes rc and not errno. pid is still
  // -1 here, which is how callers see the failure.
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    child.error = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return child;
  }
  child.pid = pid;
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env) {
  ChildResult result;
  PipedChild child = spawn_piped(argv, env);
  if (child.pid < 0) {
    result.err = child.error;
    return result;
  }
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the test process. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = child.in;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could stall while the child waits for its full output pipe
    // to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds_open = 2;
  char buf[65536];
  while (fds_open > 0 || in_fd >= 0) {
    pollfd pfds[3];
    int n = 0;
    if (child.out >= 0) pfds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) pfds[n++] = {child.err, POLLIN, 0};
    if (in_fd >= 0) pfds[n++] = {in_fd, POLLOUT, 0};
    if (poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!pfds[i].revents) continue;
      int fd = pfds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // An error such as EPIPE counts the input as done, so the loop goes on to collect the
        // output.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == child.out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fd);
        if (fd == child.out) child.out = -1; else child.err = -1;
        --fds_open;
      }
    }
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with status 3 gives 3; death by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// ADD_FAILURE does not end the test, so callers still have to check for nullopt.
std::optional<std::string> run_ok(const std::vector<std::string>& argv, const std::string& input) {
  auto r = run_child(argv, input);
  if (r.exit_code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << "command failed (" << r.exit_code << "): " << cmd << "\n" << r.err;
    return std::nullopt;
  }
  return r.out;
}

// Walks PATH by colons. For "/bin:/usr/bin" the entries start at 0 and 5; the second ends at size
// 13, start becomes 14 and the loop stops.
bool have_program(const std::string& program) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace morva::test
