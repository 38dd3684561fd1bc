#include "core/codec_zstd.hpp"

#include <zstd.h>

#include <string>

namespace morva {
namespace {

std::unexpected<Error> zstd_error(std::size_t code) {
  return fail(ErrorKind::InvalidData, std::string("zstd: ") + ZSTD_getErrorName(code));
}

}  // namespace

void ZstdFrameEncoder::ContextFree::operator()(void* ctx) const { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx)); }

Result<ZstdFrameEncoder> ZstdFrameEncoder::create(const ZstdFrameSettings& settings) {
  std::unique_ptr<void, ContextFree> ctx(ZSTD_createCCtx());
  if (!ctx) return fail(ErrorKind::Other, "zstd: cannot create a compression context");
  auto set = [&](ZSTD_cParameter p, int v) -> Status {
    std::size_t r = ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(ctx.get()), p, v);
    if (ZSTD_isError(r)) return zstd_error(r);
    return {};
  };
  MORVA_CHECK(set(ZSTD_c_compressionLevel, settings.level));
  MORVA_CHECK(set(ZSTD_c_checksumFlag, settings.checksum ? 1 : 0));
  MORVA_CHECK(set(ZSTD_c_contentSizeFlag, 1));
  MORVA_CHECK(set(ZSTD_c_nbWorkers, 0));
  if (settings.window_log) MORVA_CHECK(set(ZSTD_c_windowLog, settings.window_log));
  return ZstdFrameEncoder(std::move(ctx));
}

Status ZstdFrameEncoder::encode(std::span<const std::uint8_t> input, EncodeBuffer& out) {
  out.set_size(0);
  out.reserve(ZSTD_compressBound(input.size()), 0);
  const std::size_t n =
      ZSTD_compress2(static_cast<ZSTD_CCtx*>(ctx_.get()), out.data(), out.capacity(), input.data(), input.size());
  if (ZSTD_isError(n)) return zstd_error(n);
  out.set_size(n);
  return {};
}

Result<std::vector<std::uint8_t>> zstd_frame_encode(std::span<const std::uint8_t> input,
                                                    const ZstdFrameSettings& settings) {
  return encode_once<ZstdFrameEncoder>(input, settings);
}

void ZstdStreamDecoder::ContextFree::operator()(void* ctx) const { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx)); }

ZstdStreamDecoder::~ZstdStreamDecoder() = default;

Result<std::unique_ptr<void, ZstdStreamDecoder::ContextFree>> ZstdStreamDecoder::make_context(int window_log_max) {
  std::unique_ptr<void, ContextFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(ErrorKind::Other, "zstd: cannot create a decompression context");
  std::size_t r = ZSTD_DCtx_setParameter(static_cast<ZSTD_DCtx*>(ctx.get()), ZSTD_d_windowLogMax, window_log_max);
  if (ZSTD_isError(r)) return zstd_error(r);
  return ctx;
}

Result<ZstdStreamDecoder> ZstdStreamDecoder::over_reader(ByteReader& source, int window_log_max,
                                                         std::size_t buffer_bytes) {
  auto ctx = MORVA_TRY(make_context(window_log_max));
  return ZstdStreamDecoder(codec_detail::DecoderInput(source, buffer_bytes), std::move(ctx));
}

Result<ZstdStreamDecoder> ZstdStreamDecoder::over_bytes(std::span<const std::uint8_t> bytes, int window_log_max) {
  auto ctx = MORVA_TRY(make_context(window_log_max));
  return ZstdStreamDecoder(codec_detail::DecoderInput(bytes), std::move(ctx));
}

Result<std::size_t> ZstdStreamDecoder::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  auto* dctx = static_cast<ZSTD_DCtx*>(ctx_.get());
  for (;;) {
    if (input_.available().empty()) MORVA_CHECK(input_.refill());
    auto avail = input_.available();
    ZSTD_inBuffer in{avail.data(), avail.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) return zstd_error(r);
    input_.consume(in.pos);
    if (in.pos > 0 || o.pos > 0) {
      inside_frame_ = true;
      any_frame_ = true;
    }
    if (r == 0) inside_frame_ = false;
    if (o.pos > 0) return o.pos;
    if (input_.at_end()) {
      if (inside_frame_) return fail(ErrorKind::UnexpectedEof, "zstd stream ended inside a frame");
      if (!any_frame_) return fail(ErrorKind::UnexpectedEof, "zstd stream contains no frame");
      return 0;
    }
  }
}

Result<std::vector<std::uint8_t>> zstd_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound,
                                                      int window_log_max) {
  auto decoder = MORVA_TRY(ZstdStreamDecoder::over_bytes(bytes, window_log_max));
  return read_bounded(decoder, bound, "zstd stream");
}

}  // namespace morva
