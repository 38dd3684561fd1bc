/*
 * Packs input into single gzip members and unpacks a run of members as a stream, both through
 * zlib. The encoder keeps one deflate stream, which encode() resets and then runs to its end. The
 * decoder is pulled by read(): it feeds its input window to inflate, drops what zlib used and goes
 * round until it has output, an error or the end. Both z_streams live on the heap because zlib's
 * state points back at them, so moving an encoder or decoder leaves them in place.
 */
#include "core/codec_gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace morva {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // gzip wrapper only

std::unexpected<Error> zlib_error(const z_stream& s, int code) {
  std::string text = s.msg ? s.msg : zError(code);
  return fail(ErrorKind::InvalidData, "gzip: " + text);
}

}  // namespace

struct GzipMemberEncoder::Stream {
  z_stream s{};
  // Set only after deflateInit2 succeeds, so the destructor does not end a stream that was never
  // set up.
  bool ready = false;
  // deflateSetHeader stores only the address, so the header must live as long as the stream.
  gz_header header{};
  ~Stream() {
    if (ready) deflateEnd(&s);
  }
};

GzipMemberEncoder::GzipMemberEncoder(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
GzipMemberEncoder::GzipMemberEncoder(GzipMemberEncoder&&) noexcept = default;
GzipMemberEncoder& GzipMemberEncoder::operator=(GzipMemberEncoder&&) noexcept = default;
GzipMemberEncoder::~GzipMemberEncoder() = default;

Result<GzipMemberEncoder> GzipMemberEncoder::create(int level) {
  auto stream = std::make_unique<Stream>();
  if (deflateInit2(&stream->s, std::clamp(level, 0, 9), Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(ErrorKind::Other, "gzip: cannot create a deflate stream");
  stream->ready = true;
  gz_header& header = stream->header;
  header.text = 0;
  header.time = 0;
  header.os = 255;
  header.extra = Z_NULL;
  header.name = Z_NULL;
  header.comment = Z_NULL;
  header.hcrc = 0;
  return GzipMemberEncoder(std::move(stream));
}

Status GzipMemberEncoder::encode(std::span<const std::uint8_t> input, EncodeBuffer& out) {
  z_stream& s = stream_->s;
  out.set_size(0);
  if (deflateReset(&s) != Z_OK) return fail(ErrorKind::Other, "gzip: cannot reset the deflate stream");
  // Set again after each reset, since zlib documents a reset as restoring its default header,
  // whose OS byte depends on the platform.
  if (deflateSetHeader(&s, &stream_->header) != Z_OK)
    return fail(ErrorKind::Other, "gzip: cannot set the member header");
  // deflateBound allows for the header too, so it is asked after the header is set.
  out.reserve(deflateBound(&s, input.size()) + 64, 0);
  std::size_t in_pos = 0, out_pos = 0;
  for (;;) {
    if (out_pos == out.capacity()) out.reserve(out.capacity() * 2, out_pos);
    const std::size_t in_left = input.size() - in_pos;
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(out.capacity() - out_pos, UINT_MAX));
    s.next_in = const_cast<Bytef*>(input.data() + in_pos);
    s.avail_in = in_chunk;
    s.next_out = out.data() + out_pos;
    s.avail_out = out_chunk;
    // avail_in is a uInt, so longer input goes in pieces, and Z_FINISH waits until all that is
    // left fits in one call. With a 32-bit uInt, 5 GiB starts with 4294967295 bytes and
    // Z_NO_FLUSH; once those are used, 1073741825 remain and Z_FINISH follows. What is left only
    // shrinks, so Z_FINISH, once given, is given on every later call, as zlib requires.
    const int r = deflate(&s, in_left == in_chunk ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_chunk - s.avail_in;
    out_pos += out_chunk - s.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) return zlib_error(s, r);
  }
  out.set_size(out_pos);
  return {};
}

Result<std::vector<std::uint8_t>> gzip_member_encode(std::span<const std::uint8_t> input, int level) {
  return encode_once<GzipMemberEncoder>(input, level);
}

void GzipStreamDecoder::StreamFree::operator()(void* p) const {
  auto* s = static_cast<z_stream*>(p);
  inflateEnd(s);
  delete s;
}

GzipStreamDecoder::~GzipStreamDecoder() = default;

Result<std::unique_ptr<void, GzipStreamDecoder::StreamFree>> GzipStreamDecoder::make_stream() {
  auto* s = new z_stream{};
  if (inflateInit2(s, kGzipWindowBits) != Z_OK) {
    // No inflate state exists yet, so a plain delete is enough; StreamFree, which also calls
    // inflateEnd, takes over once setup succeeds.
    delete s;
    return fail(ErrorKind::Other, "gzip: cannot create an inflate stream");
  }
  return std::unique_ptr<void, StreamFree>(s);
}

Result<GzipStreamDecoder> GzipStreamDecoder::over_reader(ByteReader& source, std::size_t buffer_bytes) {
  auto strm = MORVA_TRY(make_stream());
  return GzipStreamDecoder(codec_detail::DecoderInput(source, buffer_bytes), std::move(strm));
}

Result<GzipStreamDecoder> GzipStreamDecoder::over_bytes(std::span<const std::uint8_t> bytes) {
  auto strm = MORVA_TRY(make_stream());
  return GzipStreamDecoder(codec_detail::DecoderInput(bytes), std::move(strm));
}

Result<std::size_t> GzipStreamDecoder::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  auto* s = static_cast<z_stream*>(strm_.get());
  for (;;) {
    if (input_.available().empty()) MORVA_CHECK(input_.refill());
    auto avail = input_.available();
    if (avail.empty()) {
      // The input has ended.
      if (inside_member_) return fail(ErrorKind::UnexpectedEof, "gzip stream ended inside a member");
      if (members_ == 0) return fail(ErrorKind::UnexpectedEof, "gzip stream contains no member");
      return 0;
    }
    // Any byte left after a member counts as the start of another, so trailing junk reaches
    // inflate as a bad header. The first member needs no reset, because make_stream has just set
    // the stream up.
    if (!inside_member_) {
      if (members_ > 0 && inflateReset(s) != Z_OK) return fail(ErrorKind::Other, "gzip: cannot reset the inflate stream");
      inside_member_ = true;
    }
    std::size_t in_chunk = std::min<std::size_t>(avail.size(), UINT_MAX);
    std::size_t out_chunk = std::min<std::size_t>(out.size(), UINT_MAX);
    s->next_in = const_cast<Bytef*>(avail.data());
    s->avail_in = static_cast<uInt>(in_chunk);
    s->next_out = out.data();
    s->avail_out = static_cast<uInt>(out_chunk);
    int r = inflate(s, Z_NO_FLUSH);
    input_.consume(in_chunk - s->avail_in);
    std::size_t produced = out_chunk - s->avail_out;
    if (r == Z_STREAM_END) {
      inside_member_ = false;
      ++members_;
    } else if (r == Z_BUF_ERROR) {
      // No progress was possible: zlib wants more input (the window is used up)
      // and the loop reads it, or finds the end of the input inside the member.
      if (!input_.available().empty() && produced == 0) return zlib_error(*s, r);
    } else if (r != Z_OK) {
      return zlib_error(*s, r);
    }
    // A pass may yield nothing, as when it covers only a header or an empty member. Returning 0
    // then would tell the caller that the stream had ended.
    if (produced > 0) return produced;
  }
}

Result<std::vector<std::uint8_t>> gzip_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound) {
  auto decoder = MORVA_TRY(GzipStreamDecoder::over_bytes(bytes));
  return read_bounded(decoder, bound, "gzip stream");
}

}  // namespace morva
