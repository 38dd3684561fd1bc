#include "platform/elevation_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/named_thread.hpp"

extern char** environ;

namespace morva::platform {

Result<bool> process_is_elevated() { return ::geteuid() == 0; }

Result<std::filesystem::path> own_executable_path() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail_errno(errno, "own executable path");
  if (static_cast<std::size_t>(n) >= buf.size()) return fail(ErrorKind::InvalidData, "own executable path is too long");
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buf);
}

Result<std::filesystem::path> current_working_directory() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return fail_errno(errno, "working directory");
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return std::filesystem::path(buf);
}

Result<LaunchedProcess> process_launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(ErrorKind::InvalidInput, "no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return fail_errno(rc, argv[0]);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    const int e = errno;
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail_errno(e, "pidfd_open");
  }
  LaunchedProcess p;
  p.pid = pid;
  p.pidfd = FileHandle(fd);
  // What the kernel names the process once its program runs: the file name
  // it was executed from, cut to 15 bytes.
  const std::string& program = argv[0];
  p.command_name = program.substr(program.rfind('/') + 1, 15);
  return p;
}

std::string process_command_name(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.back() == '\n') name.pop_back();
  return name;
}

Result<std::optional<int>> process_exit_status(LaunchedProcess& process) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(process.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail_errno(errno, "waitpid");
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  return std::optional<int>{};
}

void process_reap_in_background(LaunchedProcess process) {
  if (process.pid <= 0) return;
  const pid_t pid = process.pid;
  // The reaper touches nothing but its own child and may still be waiting when
  // the program exits; the thread-name registry outlives every static, so a
  // named worker left to end by itself is safe. The handle is dropped, which
  // detaches the thread.
  auto reaper = spawn_named("morva-elev-reap", [process = std::move(process)] {
    int status = 0;
    while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (!reaper) {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

}  // namespace morva::platform
