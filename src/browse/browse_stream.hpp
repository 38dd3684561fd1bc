// BrowseStream: the readable, seekable byte stream of a whole image or disk
// that browsing and the partition previews read (a seek-indexed image, a held
// disk, a remote source, an image file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace morva::browse {

enum class SeekFrom { Start, End, Current };

// `length` bytes from `offset`.
struct StreamRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class BrowseStream {
 public:
  virtual ~BrowseStream() = default;
  // The new position from the start.
  virtual Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) = 0;
  // One read at the current position: the count read, 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // A hint that these bytes are likely read by a later request (a listed
  // folder's subfolders); a stream that can make that cheaper does it now.
  // Never changes what a read returns, nor the position.
  virtual void prefetch(std::span<const StreamRange>) {}
  // True when prefetch does something here.
  virtual bool prefetches() const { return false; }
};

}  // namespace morva::browse
