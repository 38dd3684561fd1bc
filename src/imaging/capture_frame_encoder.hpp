// A frame encoder for the capture pipeline's encoder threads: it keeps one
// compression context of its codec and encodes frame after frame into a
// buffer the caller keeps, so a long capture allocates nothing per frame.
//
// Its output is byte for byte that of image_frame_encode (the same settings:
// gzip level 6 with MTIME 0 and OS 255, Zstandard at the default level
// without a checksum, LZ4 frames with FLG 0x74 and the block maximum set from
// the frame's length); a reused context starts every frame afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "imaging/image_format.hpp"

namespace morva {

// Encoded bytes in a buffer that is reused from frame to frame; it only grows.
class EncodedFrame {
 public:
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class CaptureFrameEncoder;
  // Makes room for at least `bytes`, keeping the first `keep` bytes.
  void reserve(std::size_t bytes, std::size_t keep);
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

class CaptureFrameEncoder {
 public:
  // Fails for raw, which is not stored in frames, and when the library
  // cannot make a context.
  static Result<CaptureFrameEncoder> create(ImageFormat codec);
  CaptureFrameEncoder(CaptureFrameEncoder&&) noexcept;
  CaptureFrameEncoder& operator=(CaptureFrameEncoder&&) noexcept;
  ~CaptureFrameEncoder();

  // One complete stream of the codec holding `input` (possibly empty).
  Status encode(std::span<const std::uint8_t> input, EncodedFrame& out);

 private:
  struct State;
  explicit CaptureFrameEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morva
