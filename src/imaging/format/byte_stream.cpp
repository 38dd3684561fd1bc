/*
 * Moves bytes between buffers and descriptors or memory, and turns partial transfers into whole
 * ones. read_exact and write_all call a stream's virtual read or write repeatedly, advancing by
 * the count it reports, until the buffer is done or an error or a zero count ends the loop.
 */
#include "imaging/format/byte_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/cancellation.hpp"

namespace morva::imaging {

// A 10-byte buffer served 4 and then 6 bytes takes two reads; an empty one takes none and
// succeeds. After a failure the bytes already read stay in the buffer, but their count is not
// reported.
Status read_exact(ByteReader& reader, std::span<uint8_t> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = reader.read(buffer.subspan(filled));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    filled += *got;
  }
  return {};
}

Status write_all(ByteWriter& writer, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto put = writer.write(bytes.subspan(done));
    if (!put) {
      if (is_retryable_interruption(put.error())) continue;
      return fail(std::move(put).error());
    }
    if (*put == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    done += *put;
  }
  return {};
}

Result<size_t> FdReader::read(std::span<uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail_errno(errno);
  }
}

Result<size_t> FdWriter::write(std::span<const uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail_errno(errno);
  }
}

Result<size_t> MemoryReader::read(std::span<uint8_t> buffer) {
  // pos_ never passes the size, so the subtraction cannot wrap. At the end n is 0, which callers
  // take as end of stream.
  size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  if (n) std::memcpy(buffer.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> VectorWriter::write(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

}  // namespace morva::imaging
