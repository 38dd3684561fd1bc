#include "imaging/capture_frame_encoder.hpp"

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"

namespace morva::imaging {

template <class Encoder>
struct CaptureFrameEncoder::CodecOf final : Codec {
  explicit CodecOf(Encoder e) : encoder(std::move(e)) {}
  Status encode(std::span<const std::uint8_t> input, EncodedFrame& out) override { return encoder.encode(input, out); }
  Encoder encoder;
};

// The settings of stored image frames: gzip level 6 (MTIME 0, OS 255),
// Zstandard at the default level without a checksum, LZ4 frames with block
// and content checksums (FLG 0x74) and the block maximum set from the length.
Result<CaptureFrameEncoder> CaptureFrameEncoder::create(ImageFormat codec) {
  switch (codec) {
    case ImageFormat::Zstandard: {
      auto e = MORVA_TRY(ZstdFrameEncoder::create(ZstdFrameSettings{.level = 0, .window_log = 0, .checksum = false}));
      return CaptureFrameEncoder(std::make_unique<CodecOf<ZstdFrameEncoder>>(std::move(e)));
    }
    case ImageFormat::Lz4: {
      auto e = MORVA_TRY(Lz4FrameEncoder::create(Lz4FrameSettings{.checksums = true}));
      return CaptureFrameEncoder(std::make_unique<CodecOf<Lz4FrameEncoder>>(std::move(e)));
    }
    case ImageFormat::Gzip: {
      auto e = MORVA_TRY(GzipMemberEncoder::create(kGzipDefaultLevel));
      return CaptureFrameEncoder(std::make_unique<CodecOf<GzipMemberEncoder>>(std::move(e)));
    }
    case ImageFormat::Raw:
      break;
  }
  return fail(ErrorKind::InvalidInput, "raw images are not stored in frames");
}

Status CaptureFrameEncoder::encode(std::span<const std::uint8_t> input, EncodedFrame& out) {
  return codec_->encode(input, out);
}

}  // namespace morva::imaging
