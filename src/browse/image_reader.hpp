// The cancellable image reader of browsing: a stored image's SeekIndexedReader
// together with the browser request's cancel flag, as a BrowseStream. Every
// read and seek looks at the flag first. Positions past the end are accepted;
// reads there return no bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "browse/browse_stream.hpp"
#include "imaging/format/seek_indexed_reader.hpp"

namespace morva::browse {

inline constexpr const char* kImageBrowsingCancelled = "image browsing cancelled";

class CancellableImageReader final : public BrowseStream {
 public:
  CancellableImageReader(SeekIndexedReader reader, std::shared_ptr<std::atomic<bool>> cancel)
      : reader_(std::move(reader)), cancel_(std::move(cancel)) {}

  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Status rewind();
  // The decoded length, leaving the position where it was.
  Result<std::uint64_t> stream_length();

 private:
  Status cancel_check() const;
  SeekIndexedReader reader_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace morva::browse
