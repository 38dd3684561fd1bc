/*
 * Writes and reads LZ4 frames through the LZ4F library. The encoder builds a whole frame per call
 * (begin, update, end) in a buffer sized beforehand for the worst case, reusing one context. The
 * decoder's read() moves between two states: between frames it looks for a magic number or the end
 * of the input, and inside a frame it feeds the window to the library until some output appears.
 */
#include "core/codec_lz4.hpp"

#include <lz4frame.h>

#include <string>

namespace morva {
namespace {

std::unexpected<Error> lz4_error(std::size_t code) {
  return fail(ErrorKind::InvalidData, std::string("LZ4: ") + LZ4F_getErrorName(code));
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

int lz4_block_size_code_for(std::size_t length) {
  if (length <= 65536) return 4;
  if (length <= 262144) return 5;
  return 7;
}

std::size_t lz4_block_max_bytes(int code) {
  switch (code) {
    case 4: return 64 * 1024;
    case 5: return 256 * 1024;
    case 6: return 1024 * 1024;
    case 7: return 4 * 1024 * 1024;
    default: return 0;
  }
}

void Lz4FrameEncoder::ContextFree::operator()(void* ctx) const {
  LZ4F_freeCompressionContext(static_cast<LZ4F_cctx*>(ctx));
}

Result<Lz4FrameEncoder> Lz4FrameEncoder::create(const Lz4FrameSettings& settings) {
  LZ4F_cctx* raw = nullptr;
  const std::size_t r = LZ4F_createCompressionContext(&raw, LZ4F_VERSION);
  if (LZ4F_isError(r)) return lz4_error(r);
  return Lz4FrameEncoder(std::unique_ptr<void, ContextFree>(raw), settings);
}

Status Lz4FrameEncoder::encode(std::span<const std::uint8_t> input, EncodeBuffer& out) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(lz4_block_size_code_for(input.size()));
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = settings_.checksums ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = settings_.checksums ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  prefs.compressionLevel = 0;

  auto* cctx = static_cast<LZ4F_cctx*>(ctx_.get());
  // The length stays 0 until compressEnd has succeeded, so an error return does not leave part of
  // a frame counted.
  out.set_size(0);
  // compressBegin writes at most LZ4F_HEADER_SIZE_MAX bytes; compressBound
  // covers the blocks, the end mark and the checksums.
  out.reserve(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(input.size(), &prefs), 0);
  std::uint8_t* const base = out.data();
  const std::size_t room = out.capacity();
  std::size_t r = LZ4F_compressBegin(cctx, base, room, &prefs);
  if (LZ4F_isError(r)) return lz4_error(r);
  std::size_t pos = r;
  // Empty input skips this step and still gives a complete frame from begin and end.
  if (!input.empty()) {
    r = LZ4F_compressUpdate(cctx, base + pos, room - pos, input.data(), input.size(), nullptr);
    if (LZ4F_isError(r)) return lz4_error(r);
    pos += r;
  }
  // compressUpdate may hold data back; compressEnd writes the rest, the end mark and, if enabled,
  // the content checksum.
  r = LZ4F_compressEnd(cctx, base + pos, room - pos, nullptr);
  if (LZ4F_isError(r)) return lz4_error(r);
  out.set_size(pos + r);
  return {};
}

Result<std::vector<std::uint8_t>> lz4_frame_encode(std::span<const std::uint8_t> input,
                                                   const Lz4FrameSettings& settings) {
  return encode_once<Lz4FrameEncoder>(input, settings);
}

void Lz4StreamDecoder::ContextFree::operator()(void* ctx) const {
  LZ4F_freeDecompressionContext(static_cast<LZ4F_dctx*>(ctx));
}

Lz4StreamDecoder::~Lz4StreamDecoder() = default;

Result<std::unique_ptr<void, Lz4StreamDecoder::ContextFree>> Lz4StreamDecoder::make_context() {
  LZ4F_dctx* raw = nullptr;
  std::size_t r = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  if (LZ4F_isError(r)) return lz4_error(r);
  return std::unique_ptr<void, ContextFree>(raw);
}

// buffer_bytes must be at least 4: refill() caps its request at the buffer size, and read() needs
// the four magic bytes in view together.
Result<Lz4StreamDecoder> Lz4StreamDecoder::over_reader(ByteReader& source, std::size_t buffer_bytes,
                                                       bool single_frame) {
  auto ctx = MORVA_TRY(make_context());
  Lz4StreamDecoder decoder(codec_detail::DecoderInput(source, buffer_bytes), std::move(ctx));
  decoder.single_frame_ = single_frame;
  return decoder;
}

Result<Lz4StreamDecoder> Lz4StreamDecoder::over_bytes(std::span<const std::uint8_t> bytes) {
  auto ctx = MORVA_TRY(make_context());
  return Lz4StreamDecoder(codec_detail::DecoderInput(bytes), std::move(ctx));
}

Result<std::size_t> Lz4StreamDecoder::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  auto* dctx = static_cast<LZ4F_dctx*>(ctx_.get());
  for (;;) {
    if (!inside_frame_) {
      // Tested before refill(), so nothing more is pulled from the source once the single frame is
      // done.
      if (single_frame_ && frames_ > 0) return 0;
      // A frame must begin here, or the input must end.
      MORVA_CHECK(input_.refill(4));
      auto a = input_.available();
      if (a.empty()) {
        if (frames_ == 0) return fail(ErrorKind::UnexpectedEof, "LZ4 stream contains no frame");
        return 0;
      }
      if (a.size() < 4) return fail(ErrorKind::UnexpectedEof, "LZ4 stream ended inside a frame");
      // The library would pass over a skippable frame without an error, so the magic is checked
      // here. It is only looked at, not consumed, because LZ4F_decompress has to read it as well.
      if (le32(a.data()) != kLz4FrameMagic) return fail(ErrorKind::InvalidData, "LZ4: not an LZ4 frame");
      inside_frame_ = true;
    }
    if (input_.available().empty()) MORVA_CHECK(input_.refill());
    auto a = input_.available();
    std::size_t src = a.size(), dst = out.size();
    // src and dst go in as sizes available and come back as bytes used and written: if 60 of 100
    // input bytes are taken, 40 stay in the window. The result is 0 once a frame is complete and
    // flushed, otherwise an error or a hint of how much input to give next.
    std::size_t r = LZ4F_decompress(dctx, out.data(), &dst, a.data(), &src, nullptr);
    if (LZ4F_isError(r)) return lz4_error(r);
    input_.consume(src);
    if (r == 0) {
      inside_frame_ = false;
      ++frames_;
    }
    if (dst > 0) return dst;
    // Tested only after dst, since the library can still hold decoded bytes when the input has run
    // out. With neither output nor input left the frame cannot finish, and the loop would not end.
    if (inside_frame_ && input_.at_end()) return fail(ErrorKind::UnexpectedEof, "LZ4 stream ended inside a frame");
  }
}

Result<std::vector<std::uint8_t>> lz4_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound) {
  auto decoder = MORVA_TRY(Lz4StreamDecoder::over_bytes(bytes));
  // Reads on to the end unless the bound is passed, so a cut last frame fails even when its bytes
  // fit.
  return read_bounded(decoder, bound, "LZ4 stream");
}

}  // namespace morva
