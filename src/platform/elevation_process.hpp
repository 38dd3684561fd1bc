// The process side of an elevated restart. Stands in for the token's
// elevation query, GetModuleFileNameW, ShellExecuteExW("runas") and the
// process handle that WaitForMultipleObjects watches.
//
// Linux backend: elevated means effective user 0; the own executable is the
// target of /proc/self/exe; a program is started with posix_spawnp from an
// argument vector (never a shell) and watched through a pidfd, which becomes
// readable when it ends. The elevation prompt itself is the launcher program
// (pkexec), which the caller names in the argument vector. ShellExecuteExW
// returns once its prompt was answered; pkexec only ends with the program it
// starts, so the end of its prompt is seen as its change of program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

// True when the process runs with administrator rights (effective user 0).
Result<bool> process_is_elevated();

// The resolved path of the running program.
Result<std::filesystem::path> own_executable_path();

// The working directory of this process.
Result<std::filesystem::path> current_working_directory();

// A started child process: its id, a pidfd that is readable once it ended,
// and the command name of the program it was started as.
struct LaunchedProcess {
  pid_t pid = -1;
  FileHandle pidfd;
  std::string command_name;
};

// Starts argv[0] (searched on PATH when it has no slash) with argv, the
// environment of this process and every descriptor closed on exec. A program
// that cannot be found or executed is an error with its errno.
Result<LaunchedProcess> process_launch(const std::vector<std::string>& argv);

// The kernel's command name of a running process (/proc/<pid>/comm: the
// file name of the program it runs, at most 15 bytes); empty when unknown.
// It changes when the process replaces its program, as pkexec does once the
// prompt was answered.
std::string process_command_name(pid_t pid);

// The exit status of a child that has ended (reaps it); none when it was
// ended by a signal.
Result<std::optional<int>> process_exit_status(LaunchedProcess& process);

// Hands a child that may still run to a detached background thread
// ("morva-elev-reap") that waits for its end and reaps it, so a started
// window that never signalled leaves no zombie behind and the caller never
// blocks. Where no thread can be started, the child is reaped now if it has
// already ended.
void process_reap_in_background(LaunchedProcess process);

}  // namespace morva::platform
