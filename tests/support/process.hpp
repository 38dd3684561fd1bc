// Runs a child process from an argument vector (never through a shell) and
// collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child was killed by a signal or never started
  std::string out;
  std::string err;
};

// The argument and environment arrays posix_spawn takes, with the strings they
// point at. The environment is the inherited one with `env` entries added (or
// replacing inherited ones).
class SpawnArrays {
 public:
  SpawnArrays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  SpawnArrays(const SpawnArrays&) = delete;
  SpawnArrays& operator=(const SpawnArrays&) = delete;

  char* const* argv() const { return argp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argp_;
  std::vector<char*> envp_;
};

// A child started with its stdin, stdout and stderr on pipes: the parent's
// ends of the pipes (close-on-exec), or pid -1 and the reason in `error`.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string error;
};
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// `input` is written to the child's stdin, which is then closed. `env` entries
// are added to (or replace) the inherited environment.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = {},
                      const std::map<std::string, std::string>& env = {});

// Runs and fails the test (returns nullopt) unless the exit status is 0.
std::optional<std::string> run_ok(const std::vector<std::string>& argv, const std::string& input = {});

// True when `program` is found on PATH.
bool have_program(const std::string& program);

}  // namespace morva::test
