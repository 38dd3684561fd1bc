// The starting side of the elevation hand-off: a window without administrator
// rights writes its setup into a private one-shot file, starts its own program
// again through the administrator prompt with the path of that file, waits at
// most 30 seconds after the prompt for the new window's ready signal, and then
// closes.
//
// On Linux the prompt is pkexec, which starts /usr/bin/env with the working
// directory and the display variables of this window (pkexec clears both; the
// X authority file is named even when XAUTHORITY is unset, since root's home
// holds no cookie for this display), and
// env starts the program's resolved path with "--morva-elevated-handoff" and
// the absolute hand-off path as two arguments. pkexec ending with 126 before
// the signal means the prompt was dismissed (Declined); 127 that it could not
// authorise or start the program.
//
// Not here: the request's JSON form (handoff_format), the folder
// (handoff_folder), the elevated side (handoff_read).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "elevation/elevation_error.hpp"
#include "elevation/handoff_folder.hpp"
#include "elevation/handoff_format.hpp"

namespace morva::elevation {

// What elevation_request_start asks of the machine; tests replace parts.
struct ElevationServices {
  std::function<Result<bool>()> is_elevated;
  EnvironmentLookup environment;
  std::function<Status(std::span<std::uint8_t>)> random;
  std::function<Result<std::filesystem::path>()> own_executable;
  std::function<Result<std::filesystem::path>()> working_directory;
  // The administrator prompt program and its own arguments, put in front of
  // the /usr/bin/env command line.
  std::vector<std::string> launcher = {"pkexec"};
  std::string env_program = "/usr/bin/env";
  std::chrono::milliseconds acknowledge_timeout{30000};
  // Told the id of the started process (tests end it).
  std::function<void(pid_t)> launched;
};

// The services of the running program.
ElevationServices default_elevation_services();

// Validates, writes the hand-off, starts the elevated window and waits for
// its signal. Sets handoff_close_flag on Started.
ElevationResult<ElevationOutcome> elevation_request_start(const ElevationRequest& request,
                                                          const ElevationServices& services);
ElevationResult<ElevationOutcome> elevation_request_start(const ElevationRequest& request);

// "handoff-" and the 8 bytes read as a little-endian number in 16 lower-case
// hexadecimal digits, and ".json".
std::string handoff_file_name_from_random(std::span<const std::uint8_t, 8> bytes);

// The parameters a Windows elevated start passes: "--morva-elevated-handoff",
// a space and the path in double quotes, quoted for the Windows command-line
// parser (backslashes before a quote and at the end doubled, the quote
// escaped; everything else copied).
std::string windows_handoff_parameters(std::string_view path);

// The argument vector of the Linux elevated start.
std::vector<std::string> elevation_launch_argv(const ElevationServices& services,
                                               const std::filesystem::path& executable,
                                               const std::filesystem::path& working_directory,
                                               const std::filesystem::path& handoff_path);

// Set when the elevated window has signalled; the per-frame update takes it
// (exchange with false) and closes this window.
std::atomic<bool>& handoff_close_flag();

}  // namespace morva::elevation
