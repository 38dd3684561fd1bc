/*
 * Starts a helper process for one file and blocks the calling thread until it ends. The path is
 * checked first, then the executable and the user are settled, and child_wait turns the exit
 * status into the result. The cancel flag is read once before the start and again on each poll
 * round.
 */
#include "browse/open_with_system.hpp"

#include <thread>

#include "core/cancellation.hpp"
#include "platform/elevation_process.hpp"
#include "platform/file_input.hpp"
#include "platform/shell_process.hpp"

namespace morva::browse {
namespace {

std::unexpected<Error> cancelled() { return fail(operation_cancelled_error(ErrorKind::Other)); }

// Ends the child after the poll loop stopped early; `why` is returned unless
// ending it failed.
Status child_end_then(platform::QuietChild& child, Status why) {
  MORVA_CHECK(platform::process_end(child));
  return why;
}

// The flag is tested before the poll, so a cancel wins over an exit in the same round. It can be
// noticed up to one interval late.
Status child_wait(platform::QuietChild& child, const std::atomic<bool>& cancel, std::chrono::milliseconds interval) {
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return child_end_then(child, cancelled());
    auto exited = platform::process_poll_exit(child);
    // A failed poll says nothing about whether the child still runs, so it is ended before the
    // error is returned.
    if (!exited) return child_end_then(child, fail(exited.error()));
    // The outer result holds a poll error; an empty inner optional means the child is still
    // running.
    if (!*exited) {
      std::this_thread::sleep_for(interval);
      continue;
    }
    if (**exited == 0) return {};
    if (**exited == 2) return cancelled();
    return fail(ErrorKind::Other, kOpenWithFailed);
  }
}

}  // namespace

Status open_with_system(const std::filesystem::path& path, bool chooser, const std::atomic<bool>& cancel,
                        const OpenWithOptions& options) {
  MORVA_CHECK(platform::input_file_open_regular(path));  // closed again at once
  // No child exists yet, so there is nothing to end here.
  if (cancel.load(std::memory_order_relaxed)) return cancelled();
  std::filesystem::path executable = options.executable;
  if (executable.empty()) executable = MORVA_TRY(platform::own_executable_path());
  const std::vector<std::string> argv = {executable.string(), kImageOpenHelperOption, chooser ? "choose" : "default",
                                         path.string()};
  const std::optional<platform::DesktopUser> user =
      options.desktop_user ? options.desktop_user() : platform::desktop_user_of_process();
  platform::QuietChild child;
  if (user) {
    // Access must be granted before the start, because the child runs as that user from its first
    // instruction.
    MORVA_CHECK(platform::private_copy_share_read(path.parent_path(), path, *user));
    const platform::ChildIdentity identity{user->uid, user->gid, user->groups,
                                           platform::desktop_user_environment(*user, platform::process_environment())};
    child = MORVA_TRY(platform::process_start_quiet_as(argv, identity));
  } else {
    child = MORVA_TRY(platform::process_start_quiet(argv));
  }
  return child_wait(child, cancel, options.poll_interval);
}

}  // namespace morva::browse
