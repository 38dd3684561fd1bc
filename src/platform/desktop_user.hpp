// The desktop user an elevated process acts for, and what that user's
// programs need from it: the user's identity and session environment, and
// read access to one private file.
//
// Windows opens an extracted file in the elevated user's own session. Here the
// program runs as root through pkexec (which names the user who asked in
// PKEXEC_UID) or sudo (SUDO_UID); a desktop application started as root would
// run with every right on the machine and outside the user's session. So the
// opener runs as that user, and the user gets read access to the one file it
// opens: search on its private folder and read on the file, as POSIX ACL
// entries; where the file system keeps no ACLs, the folder (0500) and the
// file (0400) are given to the user instead.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/ui_language.hpp"

namespace morva::platform {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The user this process acts for when it runs as root (`effective_uid` 0) on
// someone's behalf: PKEXEC_UID first, then SUDO_UID, a decimal uid other than
// 0 that the user database knows. None otherwise.
std::optional<DesktopUser> desktop_user_for(uid_t effective_uid, const EnvironmentLookup& environment);
// desktop_user_for this process (geteuid, its environment).
std::optional<DesktopUser> desktop_user_of_process();

// The environment a program of `user`'s session expects: HOME, USER, LOGNAME
// and SHELL of the user, the user's XDG_RUNTIME_DIR and session bus when they
// exist, and the display, locale, desktop and PATH variables of this process.
std::vector<std::string> desktop_user_environment(const DesktopUser& user, const EnvironmentLookup& environment);

// Lets `uid` read the regular file `file` inside the folder `folder` and
// nothing else: search on the folder, read on the file. Neither is followed
// when it is a link.
Status private_copy_share_read(const std::filesystem::path& folder, const std::filesystem::path& file,
                               const DesktopUser& user);

}  // namespace morva::platform
