/*
 * Creates the file or folder that an extraction writes into and hands back its open descriptor.
 * The path-based calls check the parent component by component, open it, and pass its descriptor
 * with the last name to the matching _at call. The _at calls can also be used directly with a
 * folder descriptor already held, which is how a tree is built level by level without resolving
 * its path again.
 */
#include "browse/extraction_destination.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace morva::browse {
namespace {

constexpr const char* kNotRealDirectory = "destination parent is not a real directory";

// Opens a folder by path refusing every symbolic link on the way (openat2);
// where the kernel lacks openat2, the last component alone is opened without
// following a link.
Result<DestinationFd> folder_open_no_links(const std::filesystem::path& folder) {
  struct open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  // Falls back only on ENOSYS; another openat2 error must stand, since the plain open would still
  // follow links in the earlier components.
  if (fd < 0 && errno == ENOSYS) fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(ErrorKind::PermissionDenied, kNotRealDirectory);
    return fail_errno(errno, folder.string());
  }
  return DestinationFd(static_cast<int>(fd));
}

std::pair<std::filesystem::path, std::string> parent_and_name(const std::filesystem::path& path) {
  return {path.parent_path(), path.filename().string()};
}

}  // namespace

void DestinationFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes a second reset, or the destructor after a reset, do nothing instead of
  // closing a number that may since belong to another file.
  fd_ = -1;
}

Status destination_parent_check(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || path.filename().empty()) return fail(ErrorKind::InvalidData, "destination has no parent");
  std::filesystem::path partial;
  for (const std::filesystem::path& component : parent) {
    partial /= component;
    struct stat followed{};
    if (::stat(partial.c_str(), &followed) != 0) continue;
    struct stat own{};
    if (::lstat(partial.c_str(), &own) != 0) return fail_errno(errno, partial.string());
    // lstat describes the link itself, so a link to a folder passes stat above and is refused
    // here.
    if (!S_ISDIR(own.st_mode)) return fail(ErrorKind::PermissionDenied, kNotRealDirectory);
  }
  return {};
}

Result<DestinationFd> destination_parent_open(const std::filesystem::path& path) {
  MORVA_CHECK(destination_parent_check(path));
  return folder_open_no_links(path.parent_path());
}

Result<DestinationFd> destination_file_create_at(int dir, const std::string& name) {
  // O_EXCL makes creation fail with EEXIST when the name is taken, even by a dangling link.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno, name);
  return DestinationFd(fd);
}

Result<DestinationFd> destination_folder_create_at(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0) return fail_errno(errno, name);
  // mkdirat returns no descriptor, so the folder is opened in a second step; O_NOFOLLOW and
  // O_DIRECTORY refuse a link or file put under the name in between.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(ErrorKind::PermissionDenied, kNotRealDirectory);
    return fail_errno(errno, name);
  }
  return DestinationFd(fd);
}

Result<DestinationFd> destination_file_create(const std::filesystem::path& path) {
  DestinationFd parent = MORVA_TRY(destination_parent_open(path));
  return destination_file_create_at(parent.get(), parent_and_name(path).second);
}

Result<DestinationFd> destination_folder_create(const std::filesystem::path& path) {
  DestinationFd parent = MORVA_TRY(destination_parent_open(path));
  return destination_folder_create_at(parent.get(), parent_and_name(path).second);
}

}  // namespace morva::browse
