/*
 * Works directly on POSIX calls and returns errno values as failures, so callers never see a
 * thrown error from a system call. Tree removal is recursive: directory_remove_tree opens the
 * root, remove_contents empties each folder through its descriptor, and the parent then removes
 * the emptied folder by name. Publication tries a hard link first and falls back to a move only
 * for errors that mean linking is unavailable.
 */
#include "imaging/image_set_replace_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_handle.hpp"
#include "platform/file_output.hpp"

namespace morva::imaging {
namespace {

constexpr int kMaxRemoveDepth = 64;

// Removes everything inside the open folder `dir_fd` (which it closes).
Status remove_contents(int dir_fd, int depth) {
  // A successful fdopendir hands dir_fd to the stream, so closedir is the only release on all
  // later paths; the descriptor is closed by hand only when this call fails.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dir_fd);
    return fail_errno(e);
  }
  // All names are collected before the first unlink, because POSIX leaves it unspecified what
  // readdir returns for entries removed during a scan. The full list also makes the sort below
  // possible.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
    errno = 0;
  }
  if (errno != 0) {
    const int e = errno;
    ::closedir(dir);
    return fail_errno(e);
  }
  if (depth == 0) {
    // What proves the folder ours goes last, so a removal cut short still
    // leaves a folder that is recognised as ours.
    auto rank = [](const std::string& n) { return n == ".morva-identity" ? 2 : n == "transaction.txt" ? 1 : 0; };
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  }
  const int fd = ::dirfd(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      const int e = errno;
      ::closedir(dir);
      return fail_errno(e);
    }
    if (S_ISDIR(st.st_mode)) {
      // Every level of recursion keeps one folder open. The root's contents have depth 0, so 64
      // nested folders are entered and a 65th is refused; what was removed before that stays
      // removed.
      if (depth >= kMaxRemoveDepth) {
        ::closedir(dir);
        return fail(ErrorKind::InvalidData, "folder tree is too deep to remove");
      }
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        const int e = errno;
        ::closedir(dir);
        return fail_errno(e);
      }
      if (auto st2 = remove_contents(child, depth + 1); !st2) {
        ::closedir(dir);
        return st2;
      }
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        const int e = errno;
        ::closedir(dir);
        return fail_errno(e);
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      const int e = errno;
      ::closedir(dir);
      return fail_errno(e);
    }
  }
  ::closedir(dir);
  return {};
}

}  // namespace

Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder, std::size_t most) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail_errno(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell them apart. The dot entries do not count towards the limit, and a limit of 0 returns an
  // empty list.
  errno = 0;
  while (names.size() < most) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return fail_errno(read_errno);
  return names;
}

Status file_hard_link_create(const std::filesystem::path& existing, const std::filesystem::path& target) {
  if (::link(existing.c_str(), target.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<bool> file_publish_keeping_temporary(const std::filesystem::path& temporary,
                                            const std::filesystem::path& target) {
  auto linked = platform::file_hard_link(temporary, target);
  if (linked) return true;
  // Only these codes lead to the move. Others, such as EEXIST for a taken target, are returned as
  // they are, and the temporary keeps its name.
  const std::optional<int> code = linked.error().os_code();
  const bool no_links = code && (*code == EPERM || *code == EOPNOTSUPP || *code == EXDEV || *code == EMLINK ||
                                 *code == ENOSYS);
  if (!no_links) return fail(linked.error());
  MORVA_CHECK(platform::file_move_no_replace(temporary, target));
  return false;
}

Status file_name_remove(const std::filesystem::path& path, bool missing_ok) {
  if (::unlink(path.c_str()) != 0) {
    if (missing_ok && errno == ENOENT) return {};
    return fail_errno(errno);
  }
  return {};
}

Status directory_remove_tree(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, "owned path is not a directory");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  MORVA_CHECK(remove_contents(fd, 0));
  if (::rmdir(folder.c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace morva::imaging
