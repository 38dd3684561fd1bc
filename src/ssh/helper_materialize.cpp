#include "ssh/helper_materialize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/sha256.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_output.hpp"
#include "platform/file_paths.hpp"
#include "platform/random.hpp"

namespace morva::ssh {
namespace fs = std::filesystem;

namespace {

using platform::FileHandle;

Result<size_t> read_some(int fd, uint8_t* out, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, out, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail_errno(errno);
  }
}

Error mismatch() { return Error(ErrorKind::Other, "cached helper does not match this build"); }

Status folder_require(const fs::path& folder, const CacheFolderRequire& require) {
  MORVA_CHECK(require(folder));
  return platform::path_reject_symlink_components(folder);
}

}  // namespace

Status helper_cache_verify(const fs::path& path, std::span<const uint8_t> expected) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) {
    if (errno == ELOOP) return fail(ErrorKind::Other, "cached helper is a reparse point");
    return fail_errno(errno);
  }
  FileHandle fd(raw);
  struct stat st;
  if (::fstat(fd.fd(), &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_size) != expected.size()) return fail(mismatch());
  std::vector<uint8_t> buffer(65536, 0);
  size_t total = 0;
  for (;;) {
    // A reader limited to the expected length plus one byte.
    size_t limit = expected.size() + 1 - total;
    size_t n = MORVA_TRY(read_some(fd.fd(), buffer.data(), std::min(buffer.size(), limit)));
    if (n == 0) break;
    if (total + n > expected.size() || std::memcmp(buffer.data(), expected.data() + total, n) != 0)
      return fail(mismatch());
    total += n;
  }
  if (total != expected.size()) return fail(ErrorKind::Other, "cached helper changed while reading");
  return {};
}

Result<fs::path> helper_cache_write_new(const fs::path& temporary, const fs::path& final_path,
                                        std::span<const uint8_t> bytes) {
  {
    int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (raw < 0) return fail_errno(errno);
    FileHandle fd(raw);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.fd(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd.fd()) != 0) return fail_errno(errno);
    MORVA_CHECK(fd.close());
  }
  auto moved = platform::file_move_no_replace(temporary, final_path);
  if (!moved && moved.error().kind() != ErrorKind::AlreadyExists) return fail(moved.error());
  MORVA_TRY(helper_cache_verify(final_path, bytes));
  return final_path;
}

Result<fs::path> helper_cache_materialize(const fs::path& helpers, std::span<const uint8_t> bytes,
                                          const CacheFolderRequire& require) {
  MORVA_TRY(folder_require(helpers, require));
  fs::path version = helpers / hex_lower(sha256(bytes));
  MORVA_TRY(folder_require(version, require));
  fs::path final_path = version / kCachedHelperName;
  struct stat st;
  if (::lstat(final_path.c_str(), &st) == 0) {
    MORVA_TRY(helper_cache_verify(final_path, bytes));
    return final_path;
  }
  if (errno != ENOENT) return fail_errno(errno);
  auto id = platform::random_hex_id(platform::system_random());
  if (!id) return fail(ErrorKind::Other, "could not generate transfer identifier");
  fs::path temporary = version / ("helper." + *id + ".tmp");
  auto written = helper_cache_write_new(temporary, final_path, bytes);
  if (::stat(temporary.c_str(), &st) == 0) ::unlink(temporary.c_str());
  return written;
}

Result<std::string> helper_binary_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  struct stat lst;
  bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (S_ISDIR(st.st_mode) || link || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kHelperFileMaxBytes)
    return fail(ErrorKind::InvalidInput, "helper identity file is outside limits");
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail_errno(errno);
  FileHandle fd(raw);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    size_t limit = kHelperFileMaxBytes + 1 - bytes.size();
    if (limit == 0) break;
    size_t n = MORVA_TRY(read_some(fd.fd(), buf, std::min(sizeof buf, static_cast<size_t>(limit))));
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (bytes.size() > kHelperFileMaxBytes) return fail(ErrorKind::InvalidData, "helper identity file exceeds limit");
  return hex_lower(sha256(bytes));
}

Status helper_file_check(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, "SSH helper binary");
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kHelperFileMaxBytes)
    return fail(ErrorKind::InvalidInput, "SSH helper binary must be a regular file of 1 byte to 32 MiB");
  return {};
}

Result<std::string> helper_elf_architecture(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail_errno(errno);
  FileHandle fd(raw);
  uint8_t h[20];
  size_t got = 0;
  while (got < sizeof h) {
    size_t n = MORVA_TRY(read_some(fd.fd(), h + got, sizeof h - got));
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    got += n;
  }
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[5] != 1)
    return fail(ErrorKind::InvalidInput, "helper must be a little-endian Linux ELF executable");
  uint16_t machine = static_cast<uint16_t>(h[18] | (h[19] << 8));
  uint8_t cls = h[4];
  if (machine == 62 && cls == 2) return std::string("x86_64");
  if (machine == 183 && cls == 2) return std::string("aarch64");
  if (machine == 40 && cls == 1) return std::string("armv7l");
  return fail(ErrorKind::Unsupported, "helper ELF architecture is unsupported");
}

}  // namespace morva::ssh
