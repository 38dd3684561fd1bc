/*
 * Drives libzstd contexts that are created once and owned through unique_ptr. The encoder fixes
 * its parameters at creation, then turns each input into one frame in the caller's EncodeBuffer.
 * The stream decoder pulls compressed bytes from its input and remembers across reads whether a
 * frame is open, which is how it tells a finished stream from a cut one. The frame decoder checks
 * the header and the frame's extent first, then decodes straight into the caller's buffer.
 */
#include "core/codec_zstd.hpp"

#include <zstd.h>

#include <optional>
#include <string>

namespace morva {
namespace {

// Every library code becomes InvalidData, so a setting refused in create has the same kind as
// damaged input.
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
  // Emptied first, so a failed encode leaves no bytes of the previous frame in view.
  out.set_size(0);
  // Sized for the worst case, input that does not shrink; keep is 0 because the old bytes are not
  // needed.
  out.reserve(ZSTD_compressBound(input.size()), 0);
  // ZSTD_compress2 starts a new frame on each call but keeps the parameters set in create.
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
  // A frame that asks for a larger window fails later, in read; a limit of 27, for instance,
  // allows 128 MiB.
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
    // Only progress opens a frame. With no input left the library returns a nonzero hint for the
    // next header, and without this test a finished stream would look cut. Skippable frames count
    // as frames here too.
    if (in.pos > 0 || o.pos > 0) {
      inside_frame_ = true;
      any_frame_ = true;
    }
    if (r == 0) inside_frame_ = false;
    // Output goes back before the end check, since the library can still hold decoded bytes after
    // taking the last input.
    if (o.pos > 0) return o.pos;
    if (input_.at_end()) {
      if (inside_frame_) return fail(ErrorKind::UnexpectedEof, "zstd stream ended inside a frame");
      if (!any_frame_) return fail(ErrorKind::UnexpectedEof, "zstd stream contains no frame");
      return 0;
    }
  }
}

void ZstdFrameDecoder::ContextFree::operator()(void* ctx) const { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx)); }

// The limit is only stored here; decode applies it to the context on each call.
Result<ZstdFrameDecoder> ZstdFrameDecoder::create(int window_log_max) {
  std::unique_ptr<void, ContextFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(ErrorKind::Other, "zstd: cannot create a decompression context");
  return ZstdFrameDecoder(std::move(ctx), window_log_max);
}

namespace {

// The window a frame header asks for (RFC 8878, 3.1.1.1), or nothing when the
// bytes do not start with a whole frame header of a data frame.
std::optional<std::uint64_t> zstd_frame_window(std::span<const std::uint8_t> frame) {
  constexpr std::uint32_t kMagic = 0xFD2FB528u;
  // Four magic bytes, the descriptor, and at least one byte of window descriptor or content size.
  if (frame.size() < 6) return std::nullopt;
  const std::uint32_t magic = std::uint32_t(frame[0]) | std::uint32_t(frame[1]) << 8 | std::uint32_t(frame[2]) << 16 |
                              std::uint32_t(frame[3]) << 24;
  if (magic != kMagic) return std::nullopt;
  const std::uint8_t descriptor = frame[4];
  const bool single_segment = descriptor & 0x20;
  if (!single_segment) {
    const std::uint8_t wd = frame[5];
    // The upper five bits are the exponent and the lower three add eighths: 0x59 gives 2^21 =
    // 2097152 plus 1 * 262144, so 2359296 bytes.
    const std::uint64_t base = std::uint64_t{1} << (10 + (wd >> 3));
    return base + (base / 8) * (wd & 7);
  }
  // A single segment: the window is the content size, which follows the
  // dictionary id.
  static constexpr std::size_t kDictBytes[4] = {0, 1, 2, 4};
  static constexpr std::size_t kSizeBytes[4] = {1, 2, 4, 8};
  const std::size_t at = 5 + kDictBytes[descriptor & 3];
  const std::size_t len = kSizeBytes[descriptor >> 6];
  if (frame.size() < at + len) return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < len; ++i) size |= std::uint64_t(frame[at + i]) << (8 * i);
  // The two-byte form stores the size minus 256, so a stored 16 means 272.
  if (len == 2) size += 256;
  return size;
}

}  // namespace

Result<std::size_t> ZstdFrameDecoder::decode(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out) {
  const auto window = zstd_frame_window(frame);
  const std::size_t whole = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  // The frame must end exactly where the buffer does, so a cut frame, trailing bytes or a second
  // frame are all refused before the context is touched.
  if (!window || *window > (std::uint64_t{1} << window_log_max_) || ZSTD_isError(whole) || whole != frame.size())
    return fail(ErrorKind::InvalidData, "zstd: not one frame within the window limit");
  // The streaming decoder's own block checks apply (a block never larger than
  // the frame's block limit): the one-shot call accepts blocks the stream
  // decoder refuses, and this decoder must never take what that one refuses.
  auto* dctx = static_cast<ZSTD_DCtx*>(ctx_.get());
  // An earlier decode may have failed in mid-frame; the reset drops that state, and must come
  // first because the library refuses parameter changes inside a frame.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  if (const std::size_t set = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_max_); ZSTD_isError(set))
    return zstd_error(set);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  for (;;) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = o.pos;
    const std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) return zstd_error(r);
    if (r == 0) {
      if (in.pos != in.size) return fail(ErrorKind::InvalidData, "zstd: not one frame within the window limit");
      return o.pos;
    }
    // A pass that neither takes input nor gives output would repeat forever; a full output buffer
    // decides which message is given.
    if (in.pos == in_before && o.pos == out_before)
      return fail(ErrorKind::InvalidData, o.pos == o.size ? "zstd: frame decodes to more than its output"
                                                          : "zstd: frame ends before its last block");
  }
}

// The bound applies to the sum of all concatenated frames, not to each one.
Result<std::vector<std::uint8_t>> zstd_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound,
                                                      int window_log_max) {
  auto decoder = MORVA_TRY(ZstdStreamDecoder::over_bytes(bytes, window_log_max));
  return read_bounded(decoder, bound, "zstd stream");
}

}  // namespace morva
