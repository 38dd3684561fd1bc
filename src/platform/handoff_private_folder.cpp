/*
 * Inspects, opens, creates and restricts entries through descriptors, so that checks and changes
 * can apply to the same object. folder_open_nofollow yields a folder handle, and the functions
 * ending in _in work on names relative to such a handle. The entry_facts functions share
 * facts_from and differ only in how they reach the entry. entry_has_extended_acl reports access
 * that mode bits alone do not show, and entry_make_private removes ACLs and sets the mode.
 */
#include "platform/handoff_private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace morva::platform {
namespace {

EntryFacts facts_from(const struct stat& st) {
  EntryFacts f;
  if (S_ISREG(st.st_mode)) f.type = EntryType::Regular;
  else if (S_ISDIR(st.st_mode)) f.type = EntryType::Directory;
  else if (S_ISLNK(st.st_mode)) f.type = EntryType::Symlink;
  else f.type = EntryType::Other;
  f.owner = st.st_uid;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100640 becomes
  // 0640.
  f.mode = st.st_mode & 07777;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.device = st.st_dev;
  f.inode = st.st_ino;
  return f;
}

// The kernel's POSIX ACL xattr: a 4-byte version (2), then 8-byte entries of
// tag (u16), permissions (u16) and id (u32), little-endian.
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclOther = 0x20;

// True means that the ACL goes beyond owner, group and other, or that its form is not understood;
// doubt counts as extended. No ACL, or a file system without them, gives false.
Result<bool> xattr_acl_extended(int fd, const char* name) {
  std::vector<unsigned char> buf(4 + 8 * 64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = fgetxattr(fd, name, buf.data(), buf.size());
    if (n >= 0) {
      if (n < 4) return true;  // not a form we know: do not call it private
      // Three basic entries take 28 bytes: (28 - 4) / 8 = 3. A remainder means the value is not a
      // whole number of entries.
      const std::size_t count = (static_cast<std::size_t>(n) - 4) / 8;
      if ((static_cast<std::size_t>(n) - 4) % 8 != 0) return true;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t tag = static_cast<std::uint16_t>(buf[4 + 8 * i] | (buf[5 + 8 * i] << 8));
        if (tag != kAclUserObj && tag != kAclGroupObj && tag != kAclOther) return true;
      }
      return false;
    }
    if (errno == ENODATA || errno == ENOTSUP) return false;
    if (errno != ERANGE) return fail_errno(errno);
    // The buffer was too small, so ask for the current size and read again. The ACL may grow
    // between the two calls, hence the limited number of attempts.
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return fail_errno(errno);
    if (size > (1 << 20)) return true;
    buf.resize(static_cast<std::size_t>(size));
  }
  return fail(ErrorKind::Other, "ACL changed while it was read");
}

}  // namespace

Result<EntryFacts> entry_facts_at_path(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself, so it is reported as Symlink and not as its target.
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  return facts_from(st);
}

Result<EntryFacts> entry_facts_of(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail_errno(errno);
  return facts_from(st);
}

Result<EntryFacts> entry_facts_in(const FileHandle& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  return facts_from(st);
}

Result<bool> entry_has_extended_acl(const FileHandle& file, bool include_default) {
  if (MORVA_TRY(xattr_acl_extended(file.fd(), "system.posix_acl_access"))) return true;
  // A default ACL does not govern access to the folder itself but is inherited by entries created
  // in it, so it is examined only on request.
  if (include_default) return xattr_acl_extended(file.fd(), "system.posix_acl_default");
  return false;
}

Result<FileHandle> folder_open_nofollow(const std::filesystem::path& absolute) {
  if (!absolute.is_absolute()) return fail(ErrorKind::InvalidInput, "folder path is not absolute");
  FileHandle current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail_errno(errno);
  // O_NOFOLLOW guards only the last component of a path. Opening one piece at a time from the
  // previous descriptor applies it to all of them; a link at any step fails the walk.
  for (const auto& piece : absolute.relative_path()) {
    const std::string& name = piece.native();
    if (name.empty()) continue;
    const int fd = ::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    // The assignment closes the parent, which is no longer needed once the child is open.
    current = FileHandle(fd);
  }
  return current;
}

Result<FileHandle> file_open_in_nofollow(const FileHandle& folder, const std::string& name) {
  // O_NONBLOCK keeps a FIFO from blocking the open. The type is not checked here and the flag
  // stays set, so a caller that needs a regular file must ask entry_facts_of.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return FileHandle(fd);
}

Result<FileHandle> file_create_new_in(const FileHandle& folder, const std::string& name, unsigned mode) {
  // O_EXCL makes an existing name fail, a link included. The umask can take bits away from the
  // mode; fchmod in entry_make_private is not subject to it.
  const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return fail_errno(errno);
  return FileHandle(fd);
}

Status entry_make_private(const FileHandle& file, unsigned mode) {
  // ACLs go before the chmod because, while an extended access ACL exists, the group bits of the
  // mode set its mask and not the owning group's rights.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(file.fd(), name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EACCES)
      return fail_errno(errno);
  }
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return {};
}

Status folder_create(const std::filesystem::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return {};
}

Status file_remove_in(const FileHandle& folder, const std::string& name) {
  // Without AT_REMOVEDIR this removes no folders, and a link is removed itself, not its target.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return fail_errno(errno);
  return {};
}

uid_t effective_user() { return ::geteuid(); }

}  // namespace morva::platform
