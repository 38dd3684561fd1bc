// Opening an existing input that the user named (image, sidecar, source file).
//
// Only regular files are accepted. On Windows the engine refused folders and
// links; on Linux a FIFO would block the reading thread for ever and a block or
// character device would be read as a "file" past every disk check, so this
// backend accepts nothing but a regular file: lstat, open with
// O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC (a FIFO opens at once and a link is
// refused), fstat, and require a regular file with the same device and inode
// as the lstat saw. O_NONBLOCK is cleared again before the handle is returned.
// There are no reparse points on Linux, so "input must not be a Windows
// reparse point" never occurs here.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva {

// Failures: the Windows path rules; the lstat error as it is (a missing file
// gives not found); "input must be an existing regular file, not a link or
// device" (invalid input) when the path names anything but a regular file;
// "input must be a regular file" (invalid input) when what was opened is not
// the regular file that was examined; other open errors as they are.
Result<FileHandle> input_file_open_regular(const std::filesystem::path& path);

}  // namespace morva
