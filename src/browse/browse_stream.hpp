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

class BrowseStream {
 public:
  virtual ~BrowseStream() = default;
  // The new position from the start.
  virtual Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) = 0;
  // One read at the current position: the count read, 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace morva::browse
