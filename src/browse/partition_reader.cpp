/*
 * Gives each partition a bounded window onto one shared image stream. A PartitionReader keeps its
 * own cursor and byte count, and a read turns that cursor into an absolute offset, then seeks and
 * reads under a single lock, so readers of the same image do not disturb each other. Seeking
 * touches the cursor alone and does not give back budget already spent. The cursor and count are
 * not locked themselves, so a single reader must not be used from two threads at once.
 */
#include "browse/partition_reader.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"

namespace morva::browse {
namespace {

auto invalid(const char* message) { return fail(ErrorKind::InvalidData, message); }

// Runs `call` on the stream under the lock. A call that throws poisons the lock
// (the guard's scope is left by the exception) and fails like a poisoned lock.
template <typename Call>
auto with_stream(SharedImageReader& image, Call&& call) -> decltype(call(std::declval<BrowseStream&>())) {
  try {
    auto guard = image.stream.lock();
    if (guard.was_poisoned() || !*guard) return invalid(kImageReaderPoisoned);
    // An error returned by the call does not poison the lock; just an exception does.
    return call(**guard);
  } catch (...) {
    return invalid(kImageReaderPoisoned);
  }
}

}  // namespace

SharedImage shared_image_reader_new(std::unique_ptr<BrowseStream> stream) {
  return std::make_shared<SharedImageReader>(std::move(stream));
}

Result<std::uint64_t> shared_image_length(SharedImageReader& image) {
  // Leaves the shared position at the end, which is harmless because partition reads seek first.
  return with_stream(image, [](BrowseStream& s) { return s.seek(SeekFrom::End, 0); });
}

Result<PartitionReader> partition_reader_new(SharedImage image, std::uint64_t start_bytes,
                                             std::uint64_t length_bytes) {
  std::uint64_t end = 0;
  // Must precede the bounds test, since a wrapped end would look small and pass it.
  if (__builtin_add_overflow(start_bytes, length_bytes, &end)) return invalid("reader range overflow");
  const std::uint64_t stream_length = MORVA_TRY(shared_image_length(*image));
  if (stream_length < end) return invalid("partition reader range exceeds image bounds");
  PartitionReader reader;
  reader.image = std::move(image);
  reader.start_bytes = start_bytes;
  reader.length_bytes = length_bytes;
  return reader;
}

Result<std::size_t> partition_reader_read(PartitionReader& r, std::span<std::uint8_t> buffer) {
  // Running out of budget is an error rather than 0 bytes, because 0 means end of data. An empty
  // buffer or a cursor at the partition end still yields 0.
  if (!buffer.empty() && r.cursor < r.length_bytes && r.read_bytes >= r.budget_bytes)
    return invalid("filesystem read exceeds its bounded safety budget");
  const std::uint64_t left = r.length_bytes > r.cursor ? r.length_bytes - r.cursor : 0;
  const std::uint64_t budget = r.budget_bytes > r.read_bytes ? r.budget_bytes - r.read_bytes : 0;
  // With length 1000, cursor 900 and a 512-byte buffer, n is 100 if the budget allows.
  const std::uint64_t n = std::min<std::uint64_t>({buffer.size(), left, budget});
  if (n == 0) return std::size_t{0};
  std::uint64_t absolute = 0;
  if (__builtin_add_overflow(r.start_bytes, r.cursor, &absolute)) return invalid("partition read offset overflow");
  // The stream seeks with a signed offset, so a larger value would turn negative in the cast.
  if (absolute > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(ErrorKind::InvalidInput, "seek position is out of range");
  const std::size_t count = MORVA_TRY(with_stream(*r.image, [&](BrowseStream& s) -> Result<std::size_t> {
    // Both steps share one lock, as another reader could otherwise move the position in between.
    MORVA_CHECK(s.seek(SeekFrom::Start, static_cast<std::int64_t>(absolute)));
    return s.read(buffer.first(static_cast<std::size_t>(n)));
  }));
  // Caps the reported count so that the cursor cannot pass the partition end.
  const std::uint64_t got = std::min<std::uint64_t>(count, n);
  // Both sums are checked before either is stored, so a failure leaves the cursor and count
  // unchanged.
  std::uint64_t cursor = 0, read = 0;
  if (__builtin_add_overflow(r.cursor, got, &cursor)) return invalid("partition cursor overflow");
  if (__builtin_add_overflow(r.read_bytes, got, &read)) return invalid("partition read budget overflow");
  r.cursor = cursor;
  r.read_bytes = read;
  return static_cast<std::size_t>(got);
}

Status partition_reader_read_exact(PartitionReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = partition_reader_read(reader, buffer.subspan(done));
    if (!got) {
      // A failed read does not move the cursor, so the retry asks for the same bytes.
      if (is_retryable_interruption(got.error())) continue;
      return std::unexpected(got.error());
    }
    // Without this test, a read at the end of data would loop forever.
    if (*got == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    done += *got;
  }
  return {};
}

Status partition_reader_seek(PartitionReader& reader, std::uint64_t position) {
  // A position equal to the length is allowed, and the next read there returns 0.
  if (position > reader.length_bytes) return invalid("seek outside partition bounds");
  reader.cursor = position;
  return {};
}

Status partition_reader_read_at(PartitionReader& reader, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  MORVA_CHECK(partition_reader_seek(reader, offset));
  return partition_reader_read_exact(reader, buffer);
}

void partition_reader_prefetch(PartitionReader& r, std::span<const StreamRange> ranges) {
  std::vector<StreamRange> absolute;
  for (const StreamRange& range : ranges) {
    // Dropping these ranges first keeps the subtraction below from wrapping. With length 1000, a
    // range of 300 bytes at 900 is cut to 100.
    if (range.offset >= r.length_bytes || range.length == 0) continue;
    absolute.push_back({r.start_bytes + range.offset, std::min(range.length, r.length_bytes - range.offset)});
  }
  if (absolute.empty()) return;
  (void)with_stream(*r.image, [&](BrowseStream& s) -> Status {
    s.prefetch(absolute);
    return {};
  });
}

bool partition_reader_prefetches(PartitionReader& r) {
  const auto answer = with_stream(*r.image, [](BrowseStream& s) -> Result<bool> { return s.prefetches(); });
  // A poisoned lock or a stream that throws counts as no prefetching.
  return answer && *answer;
}

Result<std::size_t> partition_reader_write(PartitionReader&, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::size_t{0};
  return fail(ErrorKind::PermissionDenied, "image browsing is read-only");
}

Status partition_reader_flush(PartitionReader&) { return {}; }

}  // namespace morva::browse
