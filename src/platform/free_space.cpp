/*
 * Turns statvfs block counts into bytes, capped at the 64-bit maximum.
 */
#include "platform/free_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace morva::platform {

Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return fail_errno(errno);
  // 2^61 blocks of 4096 bytes make 2^73, which would wrap to 0 in 64 bits.
  unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (bytes > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace morva::platform
