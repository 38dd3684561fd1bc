/*
 * Answers requests for a regular file's size and for a range of its bytes. Each request opens the
 * path anew and closes it at the end, so nothing is shared between a size reply and a later read.
 */
#include "helper/helper_source_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/helper_data_reply.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {
using platform::FileHandle;

// O_NONBLOCK keeps the open from waiting on a FIFO. The type is tested on the descriptor, so the
// object tested is the one later read.
Result<FileHandle> source_file_open(const std::string& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::PermissionDenied, "helper source must be a regular file");
  return fd;
}

Result<std::vector<uint8_t>> source_stat_handle(std::span<const uint8_t> payload) {
  auto path = MORVA_TRY(helper_path_decode(payload));
  FileHandle fd = MORVA_TRY(source_file_open(path));
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return fail_errno(errno);
  auto size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> out(8);
  // The size goes out with its highest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (56 - 8 * i));
  return out;
}

Result<std::vector<uint8_t>> source_read_handle(std::span<const uint8_t> payload) {
  auto request = MORVA_TRY(source_read_request_decode(payload));
  MORVA_CHECK(transport_codec_level_check(request.codec, request.level));
  // Tested before the buffer is allocated, which bounds the memory a request can claim.
  if (request.length > kDataBound)
    return fail(ErrorKind::InvalidData, "read request exceeds data bound");
  FileHandle fd = MORVA_TRY(source_file_open(request.path));
  // A larger offset would turn negative in the cast to off_t.
  if (request.offset > static_cast<uint64_t>(INT64_MAX))
    return fail(ErrorKind::InvalidInput, "invalid seek to a negative or overflowing position");
  if (::lseek(fd.fd(), static_cast<off_t>(request.offset), SEEK_SET) < 0) return fail_errno(errno);
  std::vector<uint8_t> buffer(request.length, 0);
  ssize_t n;
  do {
    n = ::read(fd.fd(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno(errno);
  // Near the end of the file the reply is shorter than asked, and at or past the end it carries no
  // data.
  buffer.resize(static_cast<size_t>(n));
  return read_reply_encode(buffer, request.codec, request.level, request.checksum, false);
}

}  // namespace morva::helper
