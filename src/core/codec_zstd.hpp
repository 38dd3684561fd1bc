// Zstandard frames: the one-shot frame encoder and the bounded streaming decoder.
//
// Encoding is single-threaded inside a frame (nbWorkers 0), so the same input
// and settings always give the same bytes. The decoder reads concatenated
// frames in turn, refuses frames whose window is larger than the caller's
// limit, and refuses an input that ends inside a frame (libzstd itself only
// asks for more input there).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/codec_input.hpp"
#include "core/codec_output.hpp"
#include "core/codec_reader.hpp"

namespace morva {

// Window limits of the decoder by context.
inline constexpr int kZstdWindowLogWholeImage = 27;  // a stored image read from first to last byte
inline constexpr int kZstdWindowLogSeekFrame = 23;   // one frame found through the seek index
inline constexpr int kZstdWindowLogTransport = 24;   // transport chunks and stored frames checked as chunks

struct ZstdFrameSettings {
  int level = 0;          // 0: the library's default level
  int window_log = 0;     // 0: chosen by the library for the level and input
  bool checksum = false;  // content checksum
};

// Encodes frame after frame with one compression context; every frame starts
// afresh, so the bytes are those of a new context.
class ZstdFrameEncoder {
 public:
  static Result<ZstdFrameEncoder> create(const ZstdFrameSettings& settings = {});
  // One complete frame holding `input`, with its content size declared.
  Status encode(std::span<const std::uint8_t> input, EncodeBuffer& out);

 private:
  struct ContextFree {
    void operator()(void* ctx) const;
  };
  explicit ZstdFrameEncoder(std::unique_ptr<void, ContextFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<void, ContextFree> ctx_;
};

// One complete Zstandard frame holding `input`, with its content size declared.
Result<std::vector<std::uint8_t>> zstd_frame_encode(std::span<const std::uint8_t> input,
                                                    const ZstdFrameSettings& settings = {});

class ZstdStreamDecoder final : public ByteReader {
 public:
  // Pulls compressed bytes from `source` (which must outlive the decoder).
  static Result<ZstdStreamDecoder> over_reader(ByteReader& source, int window_log_max,
                                               std::size_t buffer_bytes = 128 * 1024);
  // Decodes `bytes` in place.
  static Result<ZstdStreamDecoder> over_bytes(std::span<const std::uint8_t> bytes, int window_log_max);

  // Decoded bytes; 0 at the end of the last frame. "zstd stream ended inside a
  // frame" (unexpected end of data) for a cut stream, "zstd stream contains no
  // frame" (unexpected end of data) for an empty one; damaged data gives
  // "zstd: <library message>" (invalid data).
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Compressed bytes the library has taken so far.
  std::uint64_t consumed() const { return input_.consumed_total(); }

  ZstdStreamDecoder(ZstdStreamDecoder&&) noexcept = default;
  ZstdStreamDecoder& operator=(ZstdStreamDecoder&&) noexcept = default;
  ~ZstdStreamDecoder() override;

 private:
  struct ContextFree {
    void operator()(void* ctx) const;
  };
  ZstdStreamDecoder(codec_detail::DecoderInput input, std::unique_ptr<void, ContextFree> ctx)
      : input_(std::move(input)), ctx_(std::move(ctx)) {}
  static Result<std::unique_ptr<void, ContextFree>> make_context(int window_log_max);

  codec_detail::DecoderInput input_;
  std::unique_ptr<void, ContextFree> ctx_;
  bool inside_frame_ = false;
  bool any_frame_ = false;
};

// One whole Zstandard frame at a time into the caller's buffer, with one
// context kept from frame to frame. Only a buffer that holds exactly one frame
// (not a skippable one) whose window is within `window_log_max` is decoded;
// anything else is refused ("zstd: not one frame within the window limit",
// invalid data) without being looked at further, so that a caller can leave
// it to ZstdStreamDecoder, whose rules it never loosens.
class ZstdFrameDecoder {
 public:
  static Result<ZstdFrameDecoder> create(int window_log_max);
  // The decoded length; a frame that decodes to more than `out` is an error.
  Result<std::size_t> decode(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out);

  ZstdFrameDecoder(ZstdFrameDecoder&&) noexcept = default;
  ZstdFrameDecoder& operator=(ZstdFrameDecoder&&) noexcept = default;

 private:
  struct ContextFree {
    void operator()(void* ctx) const;
  };
  ZstdFrameDecoder(std::unique_ptr<void, ContextFree> ctx, int window_log_max)
      : ctx_(std::move(ctx)), window_log_max_(window_log_max) {}
  std::unique_ptr<void, ContextFree> ctx_;
  int window_log_max_;
};

// Decodes a whole Zstandard stream held in memory; more than `bound` decoded
// bytes is refused.
Result<std::vector<std::uint8_t>> zstd_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound,
                                                      int window_log_max);

}  // namespace morva
