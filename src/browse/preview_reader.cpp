/*
 * Puts a cancel check and a poison lock in front of the seeks and reads of the previewed disk.
 * Copies of a PreviewReader share the stream, its position and the flag. A seek and the read after
 * it take the lock separately, so code that uses copies must finish one such pair before starting
 * another.
 */
#include "browse/preview_reader.hpp"

#include <limits>
#include <utility>

#include "core/cancellation.hpp"

namespace morva::browse {
namespace {

// Runs `call` on the shared reader under its lock. A call that throws leaves
// the reader in an unknown state: leaving the guard's scope by the exception
// poisons the lock for every later user.
template <typename Call>
auto with_reader(PoisonLock<std::unique_ptr<PreviewDiskReader>>& shared, Call&& call)
    -> decltype(call(std::declval<PreviewDiskReader&>())) {
  try {
    auto guard = shared.lock();
    if (guard.was_poisoned()) return fail(ErrorKind::Other, kPreviewLockPoisoned);
    return call(**guard);
  } catch (...) {
    return fail(ErrorKind::Other, kPreviewLockPoisoned);
  }
}

}  // namespace

// The reader must not be null, because with_reader dereferences it. A null cancel flag is allowed
// and turns cancelling off.
PreviewReader::PreviewReader(std::unique_ptr<PreviewDiskReader> reader, std::shared_ptr<std::atomic<bool>> cancel)
    : shared_(std::make_shared<Shared>(std::move(reader))), cancel_(std::move(cancel)) {}

Result<std::uint64_t> preview_reader_seek(PreviewReader& reader, SeekFrom whence, std::int64_t offset) {
  // Tested before the lock is taken, so a cancel stops the next call but not one already running.
  if (reader.cancel_ && reader.cancel_->load()) return fail(operation_cancelled_error(ErrorKind::Interrupted, kPreviewCancelled));
  return with_reader(*reader.shared_, [&](PreviewDiskReader& r) { return r.seek(whence, offset); });
}

Result<std::size_t> preview_reader_read(PreviewReader& reader, std::span<std::uint8_t> buffer) {
  if (reader.cancel_ && reader.cancel_->load()) return fail(operation_cancelled_error(ErrorKind::Other, kPreviewCancelled));
  return with_reader(*reader.shared_, [&](PreviewDiskReader& r) { return r.read(buffer); });
}

Result<disk::Bytes> preview_reader_read_at(PreviewReader& reader, std::uint64_t offset, std::size_t length) {
  // The whole buffer is allocated before any data arrives, so callers should limit lengths that
  // come from the disk.
  disk::Bytes bytes(length);
  MORVA_CHECK(disk::partition_source_read_exact(reader, offset, bytes));
  return bytes;
}

Result<std::uint64_t> PreviewReader::size() {
  // The position is shared with other copies, so it is saved here and restored after the seek to
  // the end.
  auto here = MORVA_TRY(preview_reader_seek(*this, SeekFrom::Current, 0));
  auto end = MORVA_TRY(preview_reader_seek(*this, SeekFrom::End, 0));
  if (here > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, "preview reader position is out of range");
  MORVA_CHECK(preview_reader_seek(*this, SeekFrom::Start, static_cast<std::int64_t>(here)));
  return end;
}

Status PreviewReader::seek(std::uint64_t offset) {
  // Keeps the cast below from producing a negative offset.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, "preview reader offset is out of range");
  MORVA_CHECK(preview_reader_seek(*this, SeekFrom::Start, static_cast<std::int64_t>(offset)));
  return {};
}

Result<std::size_t> PreviewReader::read(std::span<std::uint8_t> buffer) { return preview_reader_read(*this, buffer); }

}  // namespace morva::browse
