/*
 * Decodes back-to-back LZ4 frames one at a time, going over each twice: a positional walk finds
 * where the frame ends, then a decoder limited to that length produces the bytes.
 * Lz4StoredStream::read drives both, holding the current frame in frame_ and the offset of the
 * next in position_. The walk uses pread and leaves the file offset alone; decoding starts from a
 * seek, so the offset must not be moved by others in mid-frame.
 */
#include "imaging/format/stored_stream_lz4.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/byte_order.hpp"
#include "core/cancellation.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> truncated() { return fail(ErrorKind::UnexpectedEof, "truncated LZ4 frame"); }

// Reads exactly `out.size()` bytes at `pos`, which must lie below `bound`.
Status read_at(int fd, std::uint64_t pos, std::uint64_t bound, std::span<std::uint8_t> out) {
  // Compared by subtraction so that a large pos cannot wrap. With bound 100 and pos 98, a
  // four-byte read finds 2 bytes left and fails before the file is touched.
  if (pos > bound || out.size() > bound - pos) return truncated();
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(pos + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "LZ4 frame header read");
    }
    if (n == 0) return truncated();
    have += static_cast<std::size_t>(n);
  }
  return {};
}

Status skip(std::uint64_t& pos, std::uint64_t length, std::uint64_t bound) {
  if (length > UINT64_MAX - pos) return fail(ErrorKind::InvalidInput, "LZ4 frame length overflow");
  if (pos + length > bound) return truncated();
  pos += length;
  return {};
}

}  // namespace

// Example from start 0 with a content size and a content checksum but no block checksums: 4 + 2 +
// 8 + 1 puts the first block word at 15. A 1000-byte block then ends at 1019, the end mark at 1023
// and the checksum at 1027, which is returned.
Result<std::uint64_t> lz4_frame_structure_check(int fd, std::uint64_t start, std::uint64_t bound, const StopHook& stop) {
  std::uint64_t pos = start;
  std::uint8_t head[6];
  // The magic first: a stray byte or two after the last frame is a cut frame,
  // four bytes of anything else are not a frame at all.
  MORVA_CHECK(read_at(fd, pos, bound, std::span(head, 4)));
  if (load_le_u32(head) != kLz4FrameMagic)
    return fail(ErrorKind::InvalidInput, "unsupported LZ4 frame, legacy frame, or trailing data");
  MORVA_CHECK(read_at(fd, pos + 4, bound, std::span(head + 4, 2)));
  pos += 6;
  const std::uint8_t flg = head[4], bd = head[5];
  if ((flg >> 6) != 1 || (flg & 0x02) != 0 || (bd & 0x8F) != 0)
    return fail(ErrorKind::InvalidInput, "invalid LZ4 frame descriptor");
  const std::size_t block_max = lz4_block_max_bytes((bd >> 4) & 0x07);
  if (block_max == 0) return fail(ErrorKind::InvalidInput, "invalid LZ4 block size descriptor");
  if (flg & 0x08) MORVA_CHECK(skip(pos, 8, bound));
  if (flg & 0x01) MORVA_CHECK(skip(pos, 4, bound));
  MORVA_CHECK(skip(pos, 1, bound));  // header checksum, verified by the frame decoder
  const bool block_checksum = flg & 0x10, content_checksum = flg & 0x04;
  for (;;) {
    if (stop && stop()) return std::unexpected(operation_cancelled_error());
    std::uint8_t word_bytes[4];
    MORVA_CHECK(read_at(fd, pos, bound, word_bytes));
    pos += 4;
    const std::uint32_t word = load_le_u32(word_bytes);
    if (word == 0) {
      if (content_checksum) MORVA_CHECK(skip(pos, 4, bound));
      return pos;
    }
    // The top bit marks a block stored uncompressed and is not part of the size. A word of
    // 0x80000000 is thus no end mark but an empty block, refused below.
    const std::uint32_t size = word & 0x7FFFFFFFu;
    if (size == 0) return fail(ErrorKind::InvalidInput, "empty LZ4 data blocks are not supported");
    if (size > block_max) return fail(ErrorKind::InvalidInput, "LZ4 block exceeds declared maximum size");
    MORVA_CHECK(skip(pos, size, bound));
    if (block_checksum) MORVA_CHECK(skip(pos, 4, bound));
  }
}

// Held through a pointer so that limit keeps its address when the stream is moved, since the
// decoder reads through it. decoder is declared after limit and so is destroyed first.
struct Lz4StoredStream::Frame {
  Frame(int fd, std::atomic<std::uint64_t>* counter, std::uint64_t length) : limit(fd, counter, length) {}
  StoredFileReader limit;
  std::optional<Lz4StreamDecoder> decoder;
};

Lz4StoredStream::Lz4StoredStream(int fd, std::atomic<std::uint64_t>* counter, std::uint64_t length, StopHook stop)
    : fd_(fd), counter_(counter), input_length_(length), stop_(std::move(stop)) {}

Lz4StoredStream::~Lz4StoredStream() = default;
Lz4StoredStream::Lz4StoredStream(Lz4StoredStream&&) noexcept = default;
Lz4StoredStream& Lz4StoredStream::operator=(Lz4StoredStream&&) noexcept = default;

Result<Lz4StoredStream> Lz4StoredStream::open(int fd, std::atomic<std::uint64_t>* counter, StopHook stop) {
  const std::uint64_t length = MORVA_TRY(stored_file_length(fd));
  if (length == 0) return fail(ErrorKind::InvalidInput, "LZ4 stream contains no complete frame");
  MORVA_CHECK(stored_file_seek(fd, 0));
  return Lz4StoredStream(fd, counter, length, std::move(stop));
}

Result<std::size_t> Lz4StoredStream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (stop_ && stop_()) return std::unexpected(operation_cancelled_error());
  // Loops because a frame may decode to nothing: its 0 must lead to the next frame, not be
  // returned as the end of the stream.
  for (;;) {
    if (frame_) {
      const std::size_t n = MORVA_TRY(frame_->decoder->read(out));
      if (n > 0) return n;
      if (frame_->limit.remaining() > 0 || frame_->decoder->buffered() > 0)
        return fail(ErrorKind::UnexpectedEof, "LZ4 decoder ended before the validated frame boundary");
      frame_.reset();
      if (stop_ && stop_()) return std::unexpected(operation_cancelled_error());
      continue;
    }
    if (finished_) return 0;
    const std::uint64_t p = position_;
    if (p == input_length_) {
      const std::uint64_t now = MORVA_TRY(stored_file_length(fd_));
      if (now != input_length_) return fail(ErrorKind::InvalidData, "LZ4 input length changed while it was being decoded");
      finished_ = true;
      return 0;
    }
    if (p > input_length_) return fail(ErrorKind::InvalidInput, "LZ4 frame offset exceeds input length");
    const std::uint64_t now = MORVA_TRY(stored_file_length(fd_));
    // A file that shrank is walked only to its present end; one that grew is walked only to the
    // length measured at open, and the length check after the last frame then fails.
    const std::uint64_t end = MORVA_TRY(lz4_frame_structure_check(fd_, p, std::min(input_length_, now), stop_));
    MORVA_CHECK(stored_file_seek(fd_, p));
    auto frame = std::make_unique<Frame>(fd_, counter_, end - p);
    frame->decoder.emplace(MORVA_TRY(Lz4StreamDecoder::over_reader(frame->limit, 128 * 1024, /*single_frame=*/true)));
    frame_ = std::move(frame);
    // Advanced only once the frame is ready, so a failure above leaves position_ at the frame's
    // start.
    position_ = end;
  }
}

}  // namespace morva::imaging
