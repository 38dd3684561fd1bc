// Opening a temporary copy with its application ("default") or the system's
// open-with chooser ("choose"), through a second instance of this program in
// image-open helper mode.
//
// The child is the program's own executable, started from an argument vector
// ("--image-open-helper", the mode, the path; never a shell) with its
// standard streams on /dev/null in a session of its own, and polled for its
// end every 50 ms. A cancel ends it (SIGKILL) and reaps it. Exit status 0 is
// success, 2 the user closing the chooser (a stop), anything else a failure.
// On Windows the child is started without a console window and polled
// through its process handle; here it is a posix_spawn child polled with
// waitpid(WNOHANG).
//
// When the program runs as root on behalf of a desktop user (pkexec, sudo;
// platform/desktop_user.hpp), the child and with it the desktop opener runs
// as that user, in that user's session environment, and the user is given
// read access to the copy and search access to its private folder, nothing
// more.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "platform/desktop_user.hpp"

namespace morva::browse {

inline constexpr const char* kOpenWithFailed =
    "The system could not open this file. Try Open with, or extract it and open the saved copy.";
inline constexpr const char* kImageOpenHelperOption = "--image-open-helper";

struct OpenWithOptions {
  // The program to start; empty: this process's own executable.
  std::filesystem::path executable;
  std::chrono::milliseconds poll_interval{50};
  // The user the child runs as; empty: platform::desktop_user_of_process().
  std::function<std::optional<platform::DesktopUser>()> desktop_user;
};

Status open_with_system(const std::filesystem::path& path, bool chooser, const std::atomic<bool>& cancel,
                        const OpenWithOptions& options = {});

}  // namespace morva::browse
