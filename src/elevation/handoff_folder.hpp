// The private hand-off folder: where it is, how the writer creates and secures
// it and each new file, the checks the elevated reader applies to a hand-off
// path before it opens anything, the file-name rule, the removal of a
// hand-off file and the name of the ready event.
//
// On Linux "private" means: owned by the user, mode exactly 0700 for the folder
// and 0600 for a file, and no ACL entry beyond those bits; no level of the
// folder's path may be a symbolic link. The checks that matter for the
// elevated reader run on descriptors: the folder is opened level by level
// without following links, and the file is examined, opened and removed
// relative to that folder's descriptor.
//
// Not here: the JSON form (handoff_format), reading the request
// (handoff_read), the starting window (elevation_request).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "elevation/elevation_error.hpp"
#include "platform/file_handle.hpp"

namespace morva::elevation {

// Reads one environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvironmentLookup process_environment_lookup();

// "LOCALAPPDATA"/MorvaClone/Elevation, else "USERPROFILE"/AppData/Local/
// MorvaClone/Elevation, where an unset USERPROFILE means the user's home
// folder ("HOME", then the password database). Values are taken as they are.
// Neither: HandoffFailed "user local application data directory is unavailable".
ElevationResult<std::filesystem::path> handoff_folder_locate(const EnvironmentLookup& environment);

// "handoff-", 16 hexadecimal digits (either case) and ".json": 29 bytes.
bool handoff_file_name_is_valid(std::string_view name);

// The checks on the path's text alone: the file name, Unicode, an absolute
// path whose last five pieces are AppData, Local, MorvaClone, Elevation
// (ASCII case ignored) and the file name, without "." or ".." pieces.
ElevationStatus handoff_path_shape_check(const std::filesystem::path& path);

// Neither the folder nor any level above it is a symbolic link, and the folder
// is a directory.
ElevationStatus handoff_directory_chain_check(const std::filesystem::path& folder);

// Owner `expected`, the private mode (0700 for a folder, 0600 for a file) and
// no extended ACL, all read through the descriptor.
ElevationStatus handoff_security_verify(const platform::FileHandle& entry, uid_t expected);

// The writer's preparation of the folder: creates missing levels (the folder
// itself private), or checks that an existing folder is the user's; verifies
// it and its chain; returns the folder opened without following links.
ElevationResult<platform::FileHandle> handoff_folder_prepare(const std::filesystem::path& folder);

// Makes a new hand-off file private to the current user and verifies it.
ElevationStatus handoff_file_secure(const platform::FileHandle& file);

// A hand-off path that passed every check of the elevated side: its folder,
// opened without following links, the folder's owner, and the file's name.
// `file` is the file opened without following links and without blocking,
// when the entry is a regular file.
struct HandoffLocation {
  platform::FileHandle folder;
  uid_t owner = 0;
  std::string name;
  platform::FileHandle file;
};

// The elevated side's checks, in order: shape, folder chain, the folder
// private to its own owner, the file owned by the folder's owner and private.
ElevationResult<HandoffLocation> handoff_location_check(const std::filesystem::path& path);

// Deletes the file when its name is valid, its path passes the location check
// and it is a regular file; reports nothing, leaves the file on any refusal.
void handoff_file_remove(const std::filesystem::path& path);

// The same removal for a location already checked: the entry must still be
// the regular file identified by (device, inode).
void handoff_file_remove_checked(const HandoffLocation& location, dev_t device, ino_t inode);

// "Local\MorvaCloneReady-" followed by the file's whole name (bytes that are
// not UTF-8 become U+FFFD; empty when the path has no name).
std::string handoff_ready_event_name(const std::filesystem::path& path);

}  // namespace morva::elevation
