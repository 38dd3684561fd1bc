// Runs a child process from an argument vector (never through a shell) and
// collects its exit status and output.
#pragma once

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

// `input` is written to the child's stdin, which is then closed. `env` entries
// are added to (or replace) the inherited environment.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = {},
                      const std::map<std::string, std::string>& env = {});

// Runs and fails the test (returns nullopt) unless the exit status is 0.
std::optional<std::string> run_ok(const std::vector<std::string>& argv, const std::string& input = {});

// True when `program` is found on PATH.
bool have_program(const std::string& program);

}  // namespace morva::test
