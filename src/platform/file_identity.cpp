/*
 * Builds a short text from an open descriptor that names the same file again later.
 * image_file_identity takes the volume from fstatfs and the inode from fstat, then hands both to
 * file_identity_text.
 */
#include "platform/file_identity.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morva::platform {

std::string file_identity_text(std::uint32_t volume, std::uint64_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "%08x:%016llx", volume, static_cast<unsigned long long>(index));
  return text;
}

Result<std::string> image_file_identity(const FileHandle& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::InvalidData, "image output handle is not a regular file");

  struct statfs fs;
  if (::fstatfs(file.fd(), &fs) != 0) return fail_errno(errno);
  std::uint32_t halves[2];
  static_assert(sizeof halves == sizeof fs.f_fsid);
  std::memcpy(halves, &fs.f_fsid, sizeof halves);
  std::uint32_t volume = halves[0] ^ halves[1];
  // The test looks at both halves, not at their XOR: equal non-zero halves give volume 0 without
  // the fallback. A device number of 0x0000000100000801 folds to 0x00000800.
  if (halves[0] == 0 && halves[1] == 0) {
    std::uint64_t dev = static_cast<std::uint64_t>(st.st_dev);
    volume = static_cast<std::uint32_t>(dev) ^ static_cast<std::uint32_t>(dev >> 32);
  }

  if (st.st_ino == 0)
    return fail(ErrorKind::InvalidData, "filesystem did not provide a usable image file identity");
  return file_identity_text(volume, static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace morva::platform
