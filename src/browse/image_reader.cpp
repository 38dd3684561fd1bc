/*
 * Puts a cancel flag in front of a stored image's reader: operations look at the flag before they
 * move the position or read data. The position lives in the reader itself, so seek, read and
 * rewind all work on the same one.
 */
#include "browse/image_reader.hpp"

#include <vector>

#include "core/cancellation.hpp"

namespace morva::browse {

// A null flag means that the reader cannot be cancelled.
Status CancellableImageReader::cancel_check() const {
  if (cancel_ && cancel_->load()) return fail(operation_cancelled_error(ErrorKind::Other, kImageBrowsingCancelled));
  return {};
}

Result<std::uint64_t> CancellableImageReader::seek(SeekFrom whence, std::int64_t offset) {
  MORVA_CHECK(cancel_check());
  const std::uint64_t base = whence == SeekFrom::Start ? 0
                             : whence == SeekFrom::End ? reader_.decoded_length()
                                                       : reader_.position();
  std::uint64_t target = 0;
  bool out_of_range = false;
  if (offset >= 0)
    out_of_range = __builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target);
  else {
    // Negating the smallest 64-bit value would overflow, so 1 is added before the negation and
    // again after it: -5 gives 4 + 1 = 5.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    out_of_range = back > base;
    target = base - (out_of_range ? 0 : back);
  }
  if (out_of_range) return fail(ErrorKind::InvalidInput, "seek position is out of range");
  reader_.set_position(target);
  return target;
}

Result<std::size_t> CancellableImageReader::read(std::span<std::uint8_t> buffer) {
  MORVA_CHECK(cancel_check());
  if (reader_.position() >= reader_.decoded_length()) return std::size_t{0};
  return reader_.read(buffer);
}

void CancellableImageReader::prefetch(std::span<const StreamRange> ranges) {
  // A hint has no error to return, so a cancelled request prefetches nothing; the callback below
  // lets cancellation be noticed midway too.
  if (!cancel_check()) return;
  std::vector<imaging::SeekByteRange> wanted;
  wanted.reserve(ranges.size());
  for (const StreamRange& r : ranges) wanted.push_back({r.offset, r.length});
  reader_.prefetch(wanted, [this] { return cancel_ && cancel_->load(); });
}

Status CancellableImageReader::rewind() {
  MORVA_CHECK(cancel_check());
  reader_.set_position(0);
  return {};
}

Result<std::uint64_t> CancellableImageReader::stream_length() {
  const std::uint64_t here = reader_.position();
  const std::uint64_t end = MORVA_TRY(seek(SeekFrom::End, 0));
  if (end != here) {
    MORVA_CHECK(cancel_check());
    reader_.set_position(here);
  }
  return end;
}

}  // namespace morva::browse
