// LZ4 frames (the LZ4 frame format, magic 0x184D2204): the one-shot frame
// encoder and the bounded streaming decoder.
//
// The encoder always sets the block maximum itself from the input's length (the
// library would otherwise pick one of its own) and writes independent blocks.
// Frames stored in images carry block and content checksums (FLG 0x74); frames
// sent on the wire carry none (FLG 0x60). The decoder accepts either, reads
// concatenated frames in turn, refuses anything that is not an LZ4 frame
// (legacy and skippable frames included) and an input that ends inside a frame
// (the library itself only asks for more input there).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/codec_input.hpp"
#include "core/codec_output.hpp"
#include "core/codec_reader.hpp"

namespace morva {

inline constexpr std::uint32_t kLz4FrameMagic = 0x184D2204;

struct Lz4FrameSettings {
  bool checksums = true;  // block checksums and the content checksum
};

// The block maximum code (4: 64 KiB, 5: 256 KiB, 7: 4 MiB) for a frame of
// `length` bytes: up to 65,536 bytes 64 KiB, up to 262,144 bytes 256 KiB,
// otherwise 4 MiB.
int lz4_block_size_code_for(std::size_t length);
// The block maximum in bytes for a code of 4 to 7; 0 for any other code.
std::size_t lz4_block_max_bytes(int code);

// Encodes frame after frame with one compression context.
class Lz4FrameEncoder {
 public:
  static Result<Lz4FrameEncoder> create(const Lz4FrameSettings& settings = {});
  // One complete LZ4 frame holding `input`, with independent blocks, the block
  // maximum of lz4_block_size_code_for and no content size field.
  Status encode(std::span<const std::uint8_t> input, EncodeBuffer& out);

 private:
  struct ContextFree {
    void operator()(void* ctx) const;
  };
  Lz4FrameEncoder(std::unique_ptr<void, ContextFree> ctx, const Lz4FrameSettings& settings)
      : ctx_(std::move(ctx)), settings_(settings) {}
  std::unique_ptr<void, ContextFree> ctx_;
  Lz4FrameSettings settings_;
};

// One complete LZ4 frame holding `input`, with independent blocks and no
// content size field.
Result<std::vector<std::uint8_t>> lz4_frame_encode(std::span<const std::uint8_t> input,
                                                   const Lz4FrameSettings& settings = {});

class Lz4StreamDecoder final : public ByteReader {
 public:
  // With `single_frame`, the decoder ends after the first frame and reads
  // nothing beyond it (bytes it had already buffered stay in `buffered()`).
  static Result<Lz4StreamDecoder> over_reader(ByteReader& source, std::size_t buffer_bytes = 128 * 1024,
                                              bool single_frame = false);
  static Result<Lz4StreamDecoder> over_bytes(std::span<const std::uint8_t> bytes);

  // Decoded bytes; 0 after the last frame. "LZ4 stream ended inside a frame"
  // (unexpected end of data) for a cut stream, "LZ4 stream contains no frame"
  // (unexpected end of data) for an empty one, "LZ4: not an LZ4 frame" (invalid
  // data) where a frame should begin; damaged data gives "LZ4: <library
  // message>" (invalid data).
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::uint64_t consumed() const { return input_.consumed_total(); }
  std::uint64_t frames() const { return frames_; }
  // Input bytes read from the source but not yet taken by the library.
  std::size_t buffered() const { return input_.available().size(); }

  Lz4StreamDecoder(Lz4StreamDecoder&&) noexcept = default;
  Lz4StreamDecoder& operator=(Lz4StreamDecoder&&) noexcept = default;
  ~Lz4StreamDecoder() override;

 private:
  struct ContextFree {
    void operator()(void* ctx) const;
  };
  Lz4StreamDecoder(codec_detail::DecoderInput input, std::unique_ptr<void, ContextFree> ctx)
      : input_(std::move(input)), ctx_(std::move(ctx)) {}
  static Result<std::unique_ptr<void, ContextFree>> make_context();

  codec_detail::DecoderInput input_;
  std::unique_ptr<void, ContextFree> ctx_;
  bool inside_frame_ = false;
  bool single_frame_ = false;
  std::uint64_t frames_ = 0;
};

Result<std::vector<std::uint8_t>> lz4_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound);

}  // namespace morva
