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
// reparse point" never occurs here. The handle holds a shared share lock
// (file_share_lock.hpp), so a file held exclusively is refused (would block).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

// Failures: the Windows path rules; the lstat error as it is (a missing file
// gives not found); "input must be an existing regular file, not a link or
// device" (invalid input) when the path names anything but a regular file;
// "input must be a regular file" (invalid input) when what was opened is not
// the regular file that was examined; other open errors as they are.
Result<FileHandle> input_file_open_regular(const std::filesystem::path& path);

// The refusal texts of one kind of file read back by the engine; each becomes
// an error of kind invalid data.
struct BoundedReadMessages {
  const char* not_regular;  // the path is a link or a folder
  const char* too_large;    // above the limit by path or by handle
  const char* grew;         // more than the limit arrived while reading
};

// Reads a small file that the engine wrote earlier (a sidecar): lstat without
// following links (a link or folder: not_regular; size above `max_bytes`:
// too_large), input_file_open_regular (its errors as they are), the size again
// through the handle (too_large), then at most `max_bytes` + 1 bytes into a
// buffer that starts at the reported size but no larger than 64 KiB (more
// than `max_bytes`: grew). The handle is closed before the bytes are returned.
Result<std::string> file_read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      const BoundedReadMessages& messages);

}  // namespace morva::platform
