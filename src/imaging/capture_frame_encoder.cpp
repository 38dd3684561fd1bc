#include "imaging/capture_frame_encoder.hpp"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"

namespace morva {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // a gzip wrapper around deflate

std::unexpected<Error> zstd_error(std::size_t code) {
  return fail(ErrorKind::InvalidData, std::string("zstd: ") + ZSTD_getErrorName(code));
}

std::unexpected<Error> lz4_error(std::size_t code) {
  return fail(ErrorKind::InvalidData, std::string("LZ4: ") + LZ4F_getErrorName(code));
}

std::unexpected<Error> zlib_error(const z_stream& s, int code) {
  std::string text = s.msg ? s.msg : zError(code);
  return fail(ErrorKind::InvalidData, "gzip: " + text);
}

}  // namespace

void EncodedFrame::reserve(std::size_t bytes, std::size_t keep) {
  if (bytes <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  if (keep != 0) std::memcpy(grown.get(), data_.get(), keep);
  data_ = std::move(grown);
  capacity_ = bytes;
}

struct CaptureFrameEncoder::State {
  ImageFormat codec = ImageFormat::Raw;
  ZSTD_CCtx* zstd = nullptr;
  LZ4F_cctx* lz4 = nullptr;
  z_stream deflate{};
  bool deflate_ready = false;
  gz_header header{};

  ~State() {
    if (zstd) ZSTD_freeCCtx(zstd);
    if (lz4) LZ4F_freeCompressionContext(lz4);
    if (deflate_ready) deflateEnd(&deflate);
  }

  Status encode_zstd(std::span<const std::uint8_t> input, EncodedFrame& out) {
    out.reserve(ZSTD_compressBound(input.size()), 0);
    const std::size_t n = ZSTD_compress2(zstd, out.data_.get(), out.capacity_, input.data(), input.size());
    if (ZSTD_isError(n)) return zstd_error(n);
    out.size_ = n;
    return {};
  }

  Status encode_lz4(std::span<const std::uint8_t> input, EncodedFrame& out) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(lz4_block_size_code_for(input.size()));
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    prefs.frameInfo.contentSize = 0;
    prefs.compressionLevel = 0;
    // compressBegin writes at most LZ4F_HEADER_SIZE_MAX bytes; compressBound
    // covers the blocks, the end mark and the checksums.
    out.reserve(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(input.size(), &prefs), 0);
    std::uint8_t* const base = out.data_.get();
    const std::size_t room = out.capacity_;
    std::size_t r = LZ4F_compressBegin(lz4, base, room, &prefs);
    if (LZ4F_isError(r)) return lz4_error(r);
    std::size_t pos = r;
    if (!input.empty()) {
      r = LZ4F_compressUpdate(lz4, base + pos, room - pos, input.data(), input.size(), nullptr);
      if (LZ4F_isError(r)) return lz4_error(r);
      pos += r;
    }
    r = LZ4F_compressEnd(lz4, base + pos, room - pos, nullptr);
    if (LZ4F_isError(r)) return lz4_error(r);
    out.size_ = pos + r;
    return {};
  }

  Status encode_gzip(std::span<const std::uint8_t> input, EncodedFrame& out) {
    if (deflateReset(&deflate) != Z_OK) return fail(ErrorKind::Other, "gzip: cannot reset the deflate stream");
    if (deflateSetHeader(&deflate, &header) != Z_OK)
      return fail(ErrorKind::Other, "gzip: cannot set the member header");
    out.reserve(deflateBound(&deflate, input.size()) + 64, 0);
    std::size_t in_pos = 0, out_pos = 0;
    for (;;) {
      if (out_pos == out.capacity_) out.reserve(out.capacity_ * 2, out_pos);
      const std::size_t in_left = input.size() - in_pos;
      const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(out.capacity_ - out_pos, UINT_MAX));
      deflate.next_in = const_cast<Bytef*>(input.data() + in_pos);
      deflate.avail_in = in_chunk;
      deflate.next_out = out.data_.get() + out_pos;
      deflate.avail_out = out_chunk;
      const int r = ::deflate(&deflate, in_left == in_chunk ? Z_FINISH : Z_NO_FLUSH);
      in_pos += in_chunk - deflate.avail_in;
      out_pos += out_chunk - deflate.avail_out;
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) return zlib_error(deflate, r);
    }
    out.size_ = out_pos;
    return {};
  }
};

Result<CaptureFrameEncoder> CaptureFrameEncoder::create(ImageFormat codec) {
  auto state = std::make_unique<State>();
  state->codec = codec;
  switch (codec) {
    case ImageFormat::Zstandard: {
      state->zstd = ZSTD_createCCtx();
      if (!state->zstd) return fail(ErrorKind::Other, "zstd: cannot create a compression context");
      for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 0}, std::pair{ZSTD_c_checksumFlag, 0},
                                  std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_nbWorkers, 0}}) {
        const std::size_t r = ZSTD_CCtx_setParameter(state->zstd, param, value);
        if (ZSTD_isError(r)) return zstd_error(r);
      }
      break;
    }
    case ImageFormat::Lz4: {
      const std::size_t r = LZ4F_createCompressionContext(&state->lz4, LZ4F_VERSION);
      if (LZ4F_isError(r)) return lz4_error(r);
      break;
    }
    case ImageFormat::Gzip: {
      if (deflateInit2(&state->deflate, kGzipDefaultLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
          Z_OK)
        return fail(ErrorKind::Other, "gzip: cannot create a deflate stream");
      state->deflate_ready = true;
      state->header.text = 0;
      state->header.time = 0;
      state->header.os = 255;
      state->header.extra = Z_NULL;
      state->header.name = Z_NULL;
      state->header.comment = Z_NULL;
      state->header.hcrc = 0;
      break;
    }
    case ImageFormat::Raw:
      return fail(ErrorKind::InvalidInput, "raw images are not stored in frames");
  }
  return CaptureFrameEncoder(std::move(state));
}

CaptureFrameEncoder::CaptureFrameEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureFrameEncoder::CaptureFrameEncoder(CaptureFrameEncoder&&) noexcept = default;
CaptureFrameEncoder& CaptureFrameEncoder::operator=(CaptureFrameEncoder&&) noexcept = default;
CaptureFrameEncoder::~CaptureFrameEncoder() = default;

Status CaptureFrameEncoder::encode(std::span<const std::uint8_t> input, EncodedFrame& out) {
  out.size_ = 0;
  switch (state_->codec) {
    case ImageFormat::Zstandard:
      return state_->encode_zstd(input, out);
    case ImageFormat::Lz4:
      return state_->encode_lz4(input, out);
    case ImageFormat::Gzip:
      return state_->encode_gzip(input, out);
    case ImageFormat::Raw:
      break;
  }
  return fail(ErrorKind::InvalidInput, "raw images are not stored in frames");
}

}  // namespace morva
