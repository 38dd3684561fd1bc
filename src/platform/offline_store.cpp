#include "platform/offline_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sha256.hpp"
#include "platform/platform_roots.hpp"

namespace morva::platform {
namespace {

std::string store_dir() { return platform_roots().state + "/offline"; }
std::string marker_path(const std::string& serial) {
  return store_dir() + "/" + sha256_hex_of_text(serial);
}

Status ensure_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_errno(errno, "cannot create offline store folder " + path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno, "cannot examine " + path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return fail(ErrorKind::PermissionDenied, "offline store folder is not private: " + path);
  return {};
}

Status sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno, "cannot open " + path);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail_errno(e, "cannot sync " + path);
  return {};
}

}  // namespace

bool offline_store_is_offline(const std::string& serial) {
  struct stat st;
  if (::lstat(marker_path(serial).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

Status offline_store_set(const std::string& serial, bool offline) {
  std::string state = platform_roots().state;
  MORVA_CHECK(ensure_dir(state));
  std::string dir = store_dir();
  MORVA_CHECK(ensure_dir(dir));
  std::string marker = marker_path(serial);
  if (!offline) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      return fail_errno(errno, "cannot clear offline marker");
    return sync_dir(dir);
  }
  std::string tmp = marker + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno, "cannot write offline marker");
  const char text[] = "offline\n";
  bool ok = ::write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail_errno(e, "cannot write offline marker");
  }
  if (::rename(tmp.c_str(), marker.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return fail_errno(e, "cannot publish offline marker");
  }
  return sync_dir(dir);
}

}  // namespace morva::platform
