// A frame encoder for the capture pipeline's encoder threads: it keeps one
// compression context of its codec and encodes frame after frame into a
// buffer the caller keeps, so a long capture allocates nothing per frame.
//
// Its output is byte for byte that of image_frame_encode: both use the same
// codec encoders with the image settings, and a reused context starts every
// frame afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/codec_output.hpp"
#include "core/error.hpp"
#include "imaging/format/image_format.hpp"

namespace morva::imaging {

// Encoded bytes in a buffer that is reused from frame to frame; it only grows.
using EncodedFrame = EncodeBuffer;

class CaptureFrameEncoder {
 public:
  // Fails for raw, which is not stored in frames, and when the library
  // cannot make a context.
  static Result<CaptureFrameEncoder> create(ImageFormat codec);

  // One complete stream of the codec holding `input` (possibly empty).
  Status encode(std::span<const std::uint8_t> input, EncodedFrame& out);

 private:
  struct Codec {
    virtual ~Codec() = default;
    virtual Status encode(std::span<const std::uint8_t> input, EncodedFrame& out) = 0;
  };
  template <class Encoder>
  struct CodecOf;
  explicit CaptureFrameEncoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
  std::unique_ptr<Codec> codec_;
};

}  // namespace morva::imaging
