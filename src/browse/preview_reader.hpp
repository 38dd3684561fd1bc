// The preview reader of a partition preview: the previewed disk or image's
// reader, shared under a lock, together with the preview's cancel flag. Every
// seek and read looks at the flag first. A cancelled seek is an interrupted
// error; a cancelled read is kind other, so that exact-read loops (which retry
// interrupted reads) stop at once instead of retrying it.
//
// The reader is also a PartitionSource, so the partition-table readers run
// over it unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "browse/browse_stream.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"
#include "disk/partition_source.hpp"

namespace morva::browse {

// The seekable reader being previewed (a held disk, a remote source, an image).
using PreviewDiskReader = BrowseStream;

inline constexpr const char* kPreviewCancelled = "partition preview cancelled";
inline constexpr const char* kPreviewLockPoisoned = "preview reader lock poisoned";

class PreviewReader final : public disk::PartitionSource {
 public:
  PreviewReader(std::unique_ptr<PreviewDiskReader> reader, std::shared_ptr<std::atomic<bool>> cancel);

  // PartitionSource: the size by seeking to the end and back; reads through
  // preview_reader_read.
  Result<std::uint64_t> size() override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  friend Result<std::uint64_t> preview_reader_seek(PreviewReader&, SeekFrom, std::int64_t);
  friend Result<std::size_t> preview_reader_read(PreviewReader&, std::span<std::uint8_t>);

  using Shared = PoisonLock<std::unique_ptr<PreviewDiskReader>>;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

Result<std::uint64_t> preview_reader_seek(PreviewReader& reader, SeekFrom whence, std::int64_t offset);
Result<std::size_t> preview_reader_read(PreviewReader& reader, std::span<std::uint8_t> buffer);
// Seeks to `offset`, then reads `length` bytes, retrying interrupted reads;
// data that ends first gives kind unexpected end of data.
Result<disk::Bytes> preview_reader_read_at(PreviewReader& reader, std::uint64_t offset, std::size_t length);

}  // namespace morva::browse
