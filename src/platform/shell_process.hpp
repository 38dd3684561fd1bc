// Starting programs from an argument vector (never through a shell): run one
// to its end and collect its standard output, or start one and let it run.
#pragma once

#include <sys/types.h>

#include <optional>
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

// A quiet child that the caller polls: started from the absolute path
// argv[0] (no PATH search), in a session and process group of its own, with
// standard input, output and error on /dev/null and no other descriptor of
// ours. Stands in for CreateProcessW with CREATE_NO_WINDOW and its handle.
struct QuietChild {
  pid_t pid = -1;
};
Result<QuietChild> process_start_quiet(const std::vector<std::string>& argv);

// Who a quiet child runs as instead of this process, and its whole environment.
struct ChildIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
};
// process_start_quiet with the child switched to `identity` (supplementary
// groups, group, user; a switch that does not hold ends the child before it
// runs anything) in the folder "/". A failure to start, the child's exec
// failure included, is reported here.
Result<QuietChild> process_start_quiet_as(const std::vector<std::string>& argv, const ChildIdentity& identity);
// waitpid(WNOHANG): none while the child runs; its exit status once it ended
// (reaped; -1 when a signal ended it).
Result<std::optional<int>> process_poll_exit(QuietChild& child);
// Ends a child that may still run (SIGKILL) and reaps it.
Status process_end(QuietChild& child);

// The full path of `program` on PATH, or "" when it is not there.
std::string process_find_on_path(const std::string& program);

}  // namespace morva::platform
