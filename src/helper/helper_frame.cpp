/*
 * Writes reply frames with gathered writes and reads request frames piece by piece from a
 * descriptor. The reader loops over one buffer: it tries to take a whole frame, otherwise polls
 * and reads no more than the current header or payload still lacks. The buffer and its two flags
 * last between calls, which is how a clean end of input is told from a truncated frame.
 */
#include "helper/helper_frame.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace morva::helper {
namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Takes the vector by value because entries are advanced in place after a partial write.
Status write_all_vec(int fd, std::vector<iovec> iov) {
  size_t index = 0;
  while (index < iov.size()) {
    // Empty pieces are skipped, since a writev() of nothing but empty pieces returns 0 and would
    // be reported as a write failure.
    if (iov[index].iov_len == 0) {
      ++index;
      continue;
    }
    int count = static_cast<int>(std::min<size_t>(iov.size() - index, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + index, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    size_t left = static_cast<size_t>(n);
    // With pieces of 12 and 100 bytes and 40 written, the first is finished and the second resumes
    // at byte 28 with 72 left.
    while (left > 0 && index < iov.size()) {
      if (left >= iov[index].iov_len) {
        left -= iov[index].iov_len;
        ++index;
      } else {
        iov[index].iov_base = static_cast<uint8_t*>(iov[index].iov_base) + left;
        iov[index].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

}  // namespace

Status FrameWriter::write(FrameKind kind, uint32_t id, std::span<const uint8_t> payload) {
  std::span<const uint8_t> parts[1] = {payload};
  return write_parts(kind, id, parts);
}

Status FrameWriter::write_parts(FrameKind kind, uint32_t id,
                                std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto part : parts) {
    // `total` never exceeds the limit, so the subtraction cannot wrap, while adding first could.
    if (part.size() > kFramePayloadLimit - total)
      return fail(ErrorKind::InvalidInput, "SSH helper frame exceeds limit");
    total += part.size();
  }
  auto header = MORVA_TRY(frame_header_encode(kind, id, total));
  std::vector<iovec> iov;
  iov.reserve(parts.size() + 1);
  iov.push_back({header.data(), header.size()});
  // The iovec field is not const, but writev() only reads through it.
  for (auto part : parts)
    iov.push_back({const_cast<uint8_t*>(part.data()), part.size()});
  return write_all_vec(fd_, std::move(iov));
}

RequestReader::RequestReader(int fd, uint32_t payload_limit) : fd_(fd), limit_(payload_limit) {
  buffer_.reserve(kReaderInitialCapacity);
}

RequestReader::~RequestReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<HelperFrame>> RequestReader::collect() {
  if (buffer_.size() < kFrameHeaderBytes) return std::optional<HelperFrame>{};
  // The payload length is the big-endian 32-bit value at header bytes 8 to 11.
  uint32_t length = be32(buffer_.data() + 8);
  if (length > limit_)
    return fail(ErrorKind::InvalidData, "incremental frame payload exceeds size limit");
  size_t whole = kFrameHeaderBytes + size_t{length};
  if (buffer_.size() < whole) return std::optional<HelperFrame>{};
  auto frame = helper_frame_decode(std::span<const uint8_t>(buffer_.data(), whole));
  // The frame's bytes are removed even when decoding failed, so the next call does not meet the
  // same frame again.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
  bytes_pending_ = !buffer_.empty();
  if (!frame) return fail(std::move(frame).error());
  return std::optional<HelperFrame>(std::move(*frame));
}

Result<std::optional<HelperFrame>> RequestReader::read(const std::atomic<bool>* stop,
                                                       std::chrono::milliseconds period) {
  uint8_t chunk[kReaderMaxReadBytes];
  for (;;) {
    // Tested on every turn before the buffer is looked at, so a set flag wins over a frame that is
    // already complete.
    if (stop && stop->load(std::memory_order_acquire))
      return fail(ErrorKind::Interrupted, "stream preparation stopped");
    auto collected = MORVA_TRY(collect());
    if (collected) return collected;
    if (end_of_input_) return std::optional<HelperFrame>{};

    pollfd pfd{fd_, POLLIN, 0};
    // With a stop flag the poll wakes after `period` to test it again; without one it waits until
    // the descriptor is ready.
    int timeout = stop ? static_cast<int>(period.count()) : -1;
    int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (ready == 0) continue;
    if (pfd.revents & POLLNVAL) return fail(ErrorKind::Other, "invalid helper input handle");

    size_t need;
    if (buffer_.size() < kFrameHeaderBytes) {
      need = kFrameHeaderBytes - buffer_.size();
    } else {
      // Above zero here, because collect() found the frame incomplete. For a 20,000-byte payload
      // the reads after the header ask for at most 16,384 bytes, then 3,616 if that one was
      // filled.
      need = kFrameHeaderBytes + size_t{be32(buffer_.data() + 8)} - buffer_.size();
    }
    need = std::min(need, kReaderMaxReadBytes);
    ssize_t n = ::read(fd_, chunk, need);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EBADF) return fail(ErrorKind::Other, "invalid helper input handle");
      return fail_errno(errno);
    }
    if (n == 0) {
      end_of_input_ = true;
      // Bytes of an unfinished frame make the end an error. Otherwise the next turn returns
      // nullopt.
      if (bytes_pending_) return fail(ErrorKind::UnexpectedEof, "truncated helper command");
      continue;
    }
    bytes_pending_ = true;
    if (buffer_.size() + static_cast<size_t>(n) > size_t{limit_} + kFrameHeaderBytes)
      return fail(ErrorKind::InvalidData, "incremental frame exceeds size limit");
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    // Refuses an oversized frame as soon as its header is complete, before any payload is read.
    if (buffer_.size() >= kFrameHeaderBytes && be32(buffer_.data() + 8) > limit_)
      return fail(ErrorKind::InvalidData, "incremental frame payload exceeds size limit");
  }
}

}  // namespace morva::helper
