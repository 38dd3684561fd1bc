// The command line of morva-clone-gui and the image-open helper mode.
//
//   --image-open-helper (default|choose) <file>   as the first argument: open one
//                                                  file and exit (0, 2 on cancel, 1)
//   --morva-elevated-handoff <file>                anywhere: elevated start
//   anything else                                  the window; other arguments ignored
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace morva::app {

struct NormalStart {};
struct ImageOpenHelperStart {
  std::vector<std::string> arguments;  // every argument, the option first
};
struct HandoffStart {
  std::filesystem::path path;
};
struct HandoffArgumentError {
  std::string message;  // "handoff argument has no path", "multiple handoff arguments"
};

using CommandLine = std::variant<NormalStart, ImageOpenHelperStart, HandoffStart, HandoffArgumentError>;

// `args` are the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

enum class ImageOpenMode { Default, Choose };
struct ImageOpenRequest {
  ImageOpenMode mode;
  std::filesystem::path path;
};

// Checks the helper's arguments (the option, the mode, the path).
Result<ImageOpenRequest> image_open_helper_arguments(const std::vector<std::string>& args);

// Runs the image-open helper and returns the exit status. Failures are printed
// to standard error.
int image_open_helper_run(const std::vector<std::string>& args);

// Opens an input named by the user for reading: it must be an existing regular
// file, not a link or a device.
Status input_file_check_regular(const std::filesystem::path& path);

}  // namespace morva::app
