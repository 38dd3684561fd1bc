// New outputs: the absence check, temporaries, and publication that never
// replaces. Stands in for CreateFileW(CREATE_NEW), MoveFileExW(write-through,
// no replace) and ReplaceFileW.
//
// Linux backend: temporaries are created with O_CREAT|O_EXCL|O_CLOEXEC (an
// existing name is never opened); publication is renameat2(RENAME_NOREPLACE)
// followed by an fsync of the folder; where the file system refuses the flag
// (EINVAL, ENOSYS) it is link() + unlink(), which also never replaces. Unlike
// Windows, an open file can always be renamed or deleted, so no sharing modes
// are needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

// Path rules, then "output must name a file" (invalid input) without a file
// name; "output already exists; refusing to overwrite" (already exists) when
// anything (a dangling link too) has the name; other lstat errors as they are.
Status output_path_check_absent(const std::filesystem::path& path);

// The temporary output of a job: its path and the open, writable file. While
// the guard holds the path, dropping it deletes the file (errors ignored);
// publishing takes the path out, so a published file is never deleted.
class OwnedTemporary {
 public:
  OwnedTemporary(std::filesystem::path path, FileHandle file)
      : path_(std::move(path)), file_(std::move(file)) {}
  OwnedTemporary(OwnedTemporary&& other) noexcept
      : path_(std::exchange(other.path_, std::nullopt)), file_(std::move(other.file_)) {}
  OwnedTemporary& operator=(OwnedTemporary&& other) noexcept;
  OwnedTemporary(const OwnedTemporary&) = delete;
  OwnedTemporary& operator=(const OwnedTemporary&) = delete;
  ~OwnedTemporary();

  // The temporary's path while the guard still owns it.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  FileHandle& file() { return file_; }
  const FileHandle& file() const { return file_; }

  // Takes the path out of the guard: the file is no longer deleted.
  std::optional<std::filesystem::path> take_path() { return std::exchange(path_, std::nullopt); }

  // Flushes the file, moves it to `final_path` without replacing anything and
  // takes the path out of the guard. On failure the guard keeps the path.
  Status publish(const std::filesystem::path& final_path);

 private:
  void remove_owned();
  std::optional<std::filesystem::path> path_;
  FileHandle file_;
};

// Creates ".<name>.<pid>.<n>.incomplete" beside `final_path` (n from one
// process-wide counter, 32 attempts). Failures: "output must name a file"
// (invalid input); "could not allocate a unique incomplete output" (already
// exists) after 32 taken names; any other create error as it is.
Result<OwnedTemporary> incomplete_output_create(const std::filesystem::path& final_path);

// Deletes the temporary now (when the guard still owns it); errors ignored.
void owned_temporary_drop(OwnedTemporary&& temporary);

// Moves `source` to `target` only when `target` does not exist, then syncs the
// folder(s). An existing target fails with the system's error (already exists)
// and is left untouched.
Status file_move_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves `source` to `target`, replacing a file already there, then syncs the
// folder(s) (MoveFileExW with replacing; Linux: rename). For moving the old
// members of an image set into its backup folder, never for publication.
Status file_move_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// A second name for an existing file (CreateHardLinkW; Linux: link). An
// existing `link_path` fails with already exists.
Status file_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link_path);

// Sets the file's length (SetFileInformationByHandle end of file; Linux: ftruncate).
Status file_set_length(const FileHandle& file, std::uint64_t length);

namespace detail {
// The publication used where the file system refuses RENAME_NOREPLACE:
// link() (which refuses an existing target) then unlink() of the source.
Status file_move_by_link(const std::filesystem::path& source, const std::filesystem::path& target);
}  // namespace detail

// Replaces a small state file: a temporary beside it, written, fsynced, renamed
// over `path`, and the folder fsynced. A reader sees the old or the new bytes,
// never a mix.
Status state_file_replace(const std::filesystem::path& path, std::string_view bytes);

}  // namespace morva::platform
