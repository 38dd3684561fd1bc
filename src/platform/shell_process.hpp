// Starting programs from an argument vector (never through a shell): run one
// to its end and collect its standard output, or start one and let it run.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace morva::platform {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
};

// Runs argv[0] (looked up on PATH) with the inherited environment, standard
// input from /dev/null and standard error inherited; waits for its end.
// Standard output is kept up to `max_output` bytes. Fails when it cannot start.
Result<ProcessOutput> process_run_capture(const std::vector<std::string>& argv, std::size_t max_output = 1 << 20);

// Starts argv[0] in a session of its own and does not wait for it.
Status process_start_detached(const std::vector<std::string>& argv);

// The full path of `program` on PATH, or "" when it is not there.
std::string process_find_on_path(const std::string& program);

}  // namespace morva::platform
