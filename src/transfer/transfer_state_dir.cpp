/*
 * Guards one transfer's folder: which identifiers may name it, who must own it, what it may
 * contain, and how its journal is swapped. Ownership and entry types are read without following
 * links, so a link is judged as a link and not as its target. Failures travel as Status or Result
 * values, and errno is saved first where cleanup comes between the failing call and the return.
 * The journal swap depends on a finished, flushed temporary in the same folder, so the journal
 * name leads to the old bytes or the new ones.
 */
#include "transfer/transfer_state_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>

#include "imaging/resumable_fault_point.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_output.hpp"
#include "platform/random.hpp"

namespace morva::transfer {

bool transfer_id_is_valid(std::string_view id) {
  // Hexadecimal digits leave no room for a slash or a dot, so an accepted identifier is a single
  // path component and cannot lead out of the transfers root.
  if (id.size() != 32) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Status transfer_id_check(std::string_view id) {
  if (!transfer_id_is_valid(id)) return fail(ErrorKind::InvalidInput, "invalid transfer identifier");
  return {};
}

namespace {

bool private_to_running_user(const struct stat& st) {
  // Mode 0755 passes because it shares no bit with 0022; 0775 leaves 0020 and fails. Read access
  // for others is not tested.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Error not_private(const std::filesystem::path& folder) {
  return Error(ErrorKind::PermissionDenied,
               "state folder is not owned by the running user or is writable by group or others: " + folder.string());
}

}  // namespace

Status state_folder_private_check(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  if (!private_to_running_user(st)) return fail(not_private(folder));
  return {};
}

Result<bool> transfer_dir_require_real_directory(const std::filesystem::path& folder) {
  // Creating first and looking only on EEXIST leaves no gap between a check and the creation. The
  // parent is synced so that the new entry survives a crash.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    MORVA_CHECK(platform::folder_sync(folder.parent_path()));
    return true;
  }
  if (errno != EEXIST) return fail_errno(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidData, "transfer path is not a real directory");
  if (!private_to_running_user(st)) return fail(not_private(folder));
  return false;
}

namespace {

// True when every entry is a non-folder, non-link file named by `allowed`
// (each name at most once).
Result<bool> transfer_dir_holds_only(const std::filesystem::path& folder,
                                     std::initializer_list<std::string_view> allowed) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail_errno(errno);
  std::size_t count = 0;
  bool only_index = true;
  // readdir returns null at the end and on an error alike; only an errno cleared beforehand tells
  // them apart, hence the second reset after fstatat.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++count > allowed.size() || std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      only_index = false;
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      ::closedir(dir);
      return fail_errno(e);
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) only_index = false;
    errno = 0;
  }
  // Saved before closedir can change it. Once the answer is false, a listing error no longer
  // matters.
  const int e = only_index ? errno : 0;
  ::closedir(dir);
  if (e != 0) return fail_errno(e);
  return only_index;
}

}  // namespace

Result<bool> transfer_dir_holds_only_partial_index(const std::filesystem::path& folder) {
  return transfer_dir_holds_only(folder, {kPartialIndexFile});
}

Result<bool> transfer_dir_holds_only_first_image_files(const std::filesystem::path& folder) {
  return transfer_dir_holds_only(folder, {kPartialIndexFile, "job.json"});
}

Status transfer_journal_replace_file(const std::filesystem::path& folder, std::string_view bytes) {
  auto hex = platform::random_hex_id();
  if (!hex) return fail(ErrorKind::Other, "could not generate checkpoint temporary name");
  const std::filesystem::path temp = folder / ("resume." + *hex + ".tmp");
  const std::filesystem::path target = folder / kResumeJournalFile;
  auto write_temp = [&]() -> Status {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_errno(errno);
    platform::FileHandle file(fd);
    MORVA_CHECK(platform::file_write_all(file, bytes));
    // The bytes must be on disk before the rename, or a crash could leave the journal name on a
    // file without its contents.
    MORVA_CHECK(platform::file_sync(file));
    return file.close();
  };
  if (auto written = write_temp(); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  imaging::fault_point_reach("journal.temporary_written");
  struct stat st {};
  const bool has_journal = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (has_journal) {
    if (::rename(temp.c_str(), target.c_str()) == 0) {
      if (auto synced = platform::folder_sync(folder); !synced) return synced;
      return {};
    }
  }
  const int replace_errno = has_journal ? errno : ENOENT;
  // Reached when there was no regular journal or the rename failed. Because this move refuses an
  // existing target, whatever stands there stays untouched and the temporary is dropped.
  if (auto moved = platform::file_move_no_replace(temp, target); !moved) {
    ::unlink(temp.c_str());
    return fail(moved.error().kind(), "atomic journal replacement failed (" + Error::from_errno(replace_errno).message() +
                                          ") and first-write move failed: " + moved.error().message());
  }
  return {};
}

}  // namespace morva::transfer
