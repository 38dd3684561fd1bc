#include "platform/shell_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace morva::platform {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child starts with no blocked signals and default dispositions, whatever
// the caller blocked for itself (the window blocks SIGTERM and SIGINT in every
// thread and takes them on one).
void child_signals_reset(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace

std::string process_find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir.push_back('.');
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

Result<ProcessOutput> process_run_capture(const std::vector<std::string>& argv, std::size_t max_output) {
  if (argv.empty()) return fail(ErrorKind::InvalidInput, "empty command");
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_signals_reset(attr, 0);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return fail_errno(rc, "could not start " + argv[0]);
  }
  ProcessOutput result;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = max_output - std::min(max_output, result.out.size());
    result.out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno, "waitpid");
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Status process_start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(ErrorKind::InvalidInput, "empty command");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_signals_reset(attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_errno(rc, "could not start " + argv[0]);
  return {};
}

Result<QuietChild> process_start_quiet(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/')
    return fail(ErrorKind::InvalidInput, "a quiet child needs an absolute program path");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_signals_reset(attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto args = c_argv(argv);
  QuietChild child;
  const int rc = posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_errno(rc, "could not start " + argv[0]);
  return child;
}

namespace {

// The child side of process_start_quiet_as: only async-signal-safe calls
// between fork and exec. Its errno goes back through `report` on failure.
[[noreturn]] void quiet_child_exec(char* const* args, char* const* env, const ChildIdentity& id, int null_fd,
                                   int report) {
  auto die = [&](int code) {
    const int e = errno ? errno : code;
    (void)!::write(report, &e, sizeof e);
    _exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) signal(sig, SIG_DFL);
  if (setsid() < 0) die(EPERM);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(null_fd, fd) < 0) die(EBADF);
  if (setgroups(id.groups.size(), id.groups.data()) != 0 || setgid(id.gid) != 0 || setuid(id.uid) != 0) die(EPERM);
  if (getuid() != id.uid || geteuid() != id.uid || getgid() != id.gid || getegid() != id.gid) die(EPERM);
  if (setuid(0) == 0 && id.uid != 0) die(EPERM);  // the switch must not be undoable
  if (chdir("/") != 0) die(ENOENT);
  // Every descriptor of ours but the report pipe (close-on-exec) goes.
  if (report > 3) close_range(3, static_cast<unsigned>(report - 1), 0);
  close_range(static_cast<unsigned>(report + 1), ~0u, 0);
  execve(args[0], args, env);
  die(ENOEXEC);
  _exit(127);
}

}  // namespace

Result<QuietChild> process_start_quiet_as(const std::vector<std::string>& argv, const ChildIdentity& identity) {
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/')
    return fail(ErrorKind::InvalidInput, "a quiet child needs an absolute program path");
  auto args = c_argv(argv);
  auto env = c_argv(identity.environment);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail_errno(errno, "/dev/null");
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(null_fd);
    return fail_errno(e, "pipe");
  }
  const pid_t pid = fork();
  if (pid == 0) quiet_child_exec(args.data(), env.data(), identity, null_fd, report[1]);
  const int fork_errno = errno;
  ::close(null_fd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail_errno(fork_errno, "could not start " + argv[0]);
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_errno(child_errno, "could not start " + argv[0] + " as user " + std::to_string(identity.uid));
  }
  return QuietChild{pid};
}

Result<std::optional<int>> process_poll_exit(QuietChild& child) {
  if (child.pid <= 0) return fail(ErrorKind::InvalidInput, "no child to poll");
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_errno(errno, "waitpid");
  if (r == 0) return std::optional<int>{};
  child.pid = -1;
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

Status process_end(QuietChild& child) {
  if (child.pid <= 0) return {};
  if (kill(child.pid, SIGKILL) != 0 && errno != ESRCH) return fail_errno(errno, "could not end the child");
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return fail_errno(errno, "waitpid");
  }
  child.pid = -1;
  return {};
}

}  // namespace morva::platform
