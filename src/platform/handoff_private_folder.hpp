// File-system facts and descriptor-relative steps for the elevation hand-off's
// private folder. Stands in for the Windows owner SID, the protected DACL and
// FILE_FLAG_OPEN_REPARSE_POINT.
//
// Linux backend: the owner is the entry's uid; "private" is the permission
// bits plus the POSIX ACL held in the system.posix_acl_access (and, for a
// folder, system.posix_acl_default) extended attributes, read through the
// descriptor; a reparse point is a symbolic link. A folder is opened by a walk
// from "/" that opens every level with O_NOFOLLOW|O_DIRECTORY, so a level that
// is or becomes a link refuses the walk, and every later step is relative to
// the folder's descriptor. There is no Administrators group or LocalSystem
// entry on Linux: root reads any private file anyway.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::platform {

enum class EntryType { Regular, Directory, Symlink, Other };

struct EntryFacts {
  EntryType type = EntryType::Other;
  uid_t owner = 0;
  unsigned mode = 0;  // permission bits, 07777
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// lstat: the entry itself, never a link's target. Errors carry the errno.
Result<EntryFacts> entry_facts_at_path(const std::filesystem::path& path);
// fstat of an open descriptor.
Result<EntryFacts> entry_facts_of(const FileHandle& file);
// fstatat(AT_SYMLINK_NOFOLLOW) of `name` inside an open folder.
Result<EntryFacts> entry_facts_in(const FileHandle& folder, const std::string& name);

// True when the descriptor's access ACL (and, with `include_default`, its
// default ACL) holds any entry beyond owner, group and other. A file system
// without ACL support has none.
Result<bool> entry_has_extended_acl(const FileHandle& file, bool include_default);

// Opens an absolute folder by walking from "/" with O_NOFOLLOW|O_DIRECTORY at
// every level. A level that is a link gives ELOOP, one that is not a folder
// ENOTDIR (both as the errno of the error).
Result<FileHandle> folder_open_nofollow(const std::filesystem::path& absolute);

// openat(O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY): a FIFO opens at once, a link
// is refused with ELOOP.
Result<FileHandle> file_open_in_nofollow(const FileHandle& folder, const std::string& name);

// openat(O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, `mode`): an existing name gives
// kind already exists.
Result<FileHandle> file_create_new_in(const FileHandle& folder, const std::string& name, unsigned mode);

// Removes every ACL beyond the permission bits, then sets exactly `mode`.
Status entry_make_private(const FileHandle& file, unsigned mode);

// mkdir with `mode`; the umask may narrow it.
Status folder_create(const std::filesystem::path& path, unsigned mode);

// unlinkat of a file inside an open folder.
Status file_remove_in(const FileHandle& folder, const std::string& name);

// The effective user of this process (stands in for the token's user SID).
uid_t effective_user();

}  // namespace morva::platform
