// The shared image reader of an opened image (one lock around the stream of the
// whole image or disk) and PartitionReader, a bounded read-only window over one
// partition of it. Every read of a PartitionReader is one lock, one absolute
// seek and one read of the shared stream, cut at the partition end and at the
// reader's byte budget. Writes are always refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "browse/browse_stream.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"

namespace morva::browse {

inline constexpr const char* kImageReaderPoisoned = "image reader lock poisoned";
inline constexpr std::uint64_t kPartitionReadBudgetBytes = 268435456;  // 256 MiB

// One lock around the stream; shared by the opened image and every partition
// reader made from it, and released with the last of them.
struct SharedImageReader {
  explicit SharedImageReader(std::unique_ptr<BrowseStream> stream) : stream(std::move(stream)) {}
  PoisonLock<std::unique_ptr<BrowseStream>> stream;
};

using SharedImage = std::shared_ptr<SharedImageReader>;

SharedImage shared_image_reader_new(std::unique_ptr<BrowseStream> stream);

struct PartitionReader {
  SharedImage image;
  std::uint64_t start_bytes = 0;
  std::uint64_t length_bytes = 0;
  std::uint64_t cursor = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t budget_bytes = kPartitionReadBudgetBytes;
};

// A reader over [start, start + length) of the shared stream, which must be at
// least that long.
Result<PartitionReader> partition_reader_new(SharedImage image, std::uint64_t start_bytes,
                                             std::uint64_t length_bytes);
// One read at the cursor, at most to the partition end and the budget.
Result<std::size_t> partition_reader_read(PartitionReader& reader, std::span<std::uint8_t> buffer);
// Fills the whole buffer; interrupted reads are retried, early end of data fails.
Status partition_reader_read_exact(PartitionReader& reader, std::span<std::uint8_t> buffer);
// Moves the cursor to an absolute position inside the partition (its length included).
Status partition_reader_seek(PartitionReader& reader, std::uint64_t position);
// The read-at-offset of the ext4 reader: seek, then read exactly.
Status partition_reader_read_at(PartitionReader& reader, std::uint64_t offset, std::span<std::uint8_t> buffer);
// Hands the stream the ranges (inside the partition, cut at its end) that a
// later request is likely to read (BrowseStream::prefetch); reads nothing
// and counts nothing against the budget.
void partition_reader_prefetch(PartitionReader& reader, std::span<const StreamRange> ranges);
// True when the stream does something with those ranges.
bool partition_reader_prefetches(PartitionReader& reader);
// Browsing never writes: any nonempty write is refused.
Result<std::size_t> partition_reader_write(PartitionReader& reader, std::span<const std::uint8_t> bytes);
Status partition_reader_flush(PartitionReader& reader);

// The length of the shared stream, taken by seeking to its end under the lock.
Result<std::uint64_t> shared_image_length(SharedImageReader& image);

}  // namespace morva::browse
