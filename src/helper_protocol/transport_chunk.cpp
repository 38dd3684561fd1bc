/*
 * Packs blocks into chunks and unpacks them under fixed size limits. Encoding compresses the
 * input, checks the payload's size and has chunk_assemble put the header in front. Decoding checks
 * the magic, the codec byte and both sizes before a decoder sees the payload, then lets it produce
 * at most one byte beyond the declared length. stored_frame_decode builds a temporary chunk around
 * a bare frame so that it passes through the same checks.
 */
#include "helper_protocol/transport_chunk.hpp"

#include <algorithm>
#include <cstring>

#include "core/byte_order.hpp"
#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"

namespace morva::helper_protocol {
namespace {

constexpr std::uint8_t kMagic[4] = {'M', 'T', 'C', '1'};

// The structure of an LZ4 payload: exactly one frame of the LZ4 frame format
// filling the payload, with legal descriptor bits, no empty block and no block
// above its declared maximum.
bool lz4_transport_structure_ok(std::span<const std::uint8_t> p, std::uint32_t decoded_length) {
  const std::size_t n = p.size();
  // Seven bytes is the shortest possible frame header: magic, FLG, BD and the header checksum.
  // Testing the size first also keeps the reads of p[4] and p[5] in range.
  if (n < 7 || load_le_u32(p.data()) != kLz4FrameMagic) return false;
  const std::uint8_t flg = p[4], bd = p[5];
  // The top two bits must hold version 01 and the reserved bit 1 must be clear; 0x60 and 0x74
  // pass, 0x62 does not.
  if ((flg & 0xC2) != 0x40) return false;
  if ((bd & 0x8F) != 0) return false;
  const std::size_t block_max = lz4_block_max_bytes((bd >> 4) & 0x7);
  if (block_max == 0) return false;
  std::size_t pos = 6;
  // The optional content size sits at bytes 6 to 13 and must agree with the length the chunk
  // header declares.
  if (flg & 0x08) {
    if (n < 14 || load_le_u64(p.data() + 6) != decoded_length) return false;
    pos = 14;
  }
  // An optional dictionary id is stepped over, not interpreted.
  if (flg & 0x01) pos += 4;
  // Guarantees that the checksum byte exists, so pos stays at or below n and the unsigned n - pos
  // in the loop cannot wrap.
  if (n <= pos) return false;
  pos += 1;  // header checksum, verified by the frame decoder
  const bool block_checksum = flg & 0x10, content_checksum = flg & 0x04;
  while (n - pos >= 4) {
    const std::uint32_t word = load_le_u32(p.data() + pos);
    // A zero word is the end mark. The frame must finish exactly there, after its optional content
    // checksum, so trailing bytes or a second frame are refused.
    if (word == 0) return pos + 4 + (content_checksum ? 4 : 0) == n;
    // The top bit marks a block stored uncompressed and is not part of the size: 0x80000010 means
    // 16 bytes.
    const std::size_t size = word & 0x7FFFFFFFu;
    if (size == 0 || size > block_max) return false;
    const std::size_t next = pos + 4 + size + (block_checksum ? 4 : 0);
    if (next > n) return false;
    pos = next;
  }
  return false;
}

// Reads `decoder` into `out` (sized decoded_length + 1) until it ends or `out`
// is full; returns the bytes produced.
Result<std::size_t> read_into(ByteReader& decoder, std::vector<std::uint8_t>& out) {
  std::size_t have = 0;
  // The spare byte exposes a stream that is too long. With 100 declared, out holds 101: after 100
  // bytes the loop reads once more and either sees the end or gets an excess byte and returns 101.
  while (have < out.size()) {
    auto got = decoder.read(std::span(out).subspan(have));
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

// The header followed by `payload`, in one buffer.
std::vector<std::uint8_t> chunk_assemble(TransportCodec codec, std::uint32_t decoded_length,
                                         std::span<const std::uint8_t> payload) {
  const auto header = transport_chunk_header(codec, decoded_length);
  std::vector<std::uint8_t> chunk(kTransportChunkHeaderBytes + payload.size());
  std::memcpy(chunk.data(), header.data(), header.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(chunk.data() + kTransportChunkHeaderBytes, payload.data(), payload.size());
  return chunk;
}

}  // namespace

std::array<std::uint8_t, kTransportChunkHeaderBytes> transport_chunk_header(TransportCodec codec,
                                                                            std::uint32_t decoded_length) {
  std::array<std::uint8_t, kTransportChunkHeaderBytes> header{};
  std::memcpy(header.data(), kMagic, 4);
  header[4] = static_cast<std::uint8_t>(codec);
  // Most significant byte first, matching load_be_u32 in the decoder: 0x00012345 is stored as 00
  // 01 23 45.
  header[5] = std::uint8_t(decoded_length >> 24);
  header[6] = std::uint8_t(decoded_length >> 16);
  header[7] = std::uint8_t(decoded_length >> 8);
  header[8] = std::uint8_t(decoded_length);
  return header;
}

Result<TransportCodec> transport_codec_from_byte(std::uint8_t byte) {
  // The switches over the codec have no default branch, so they rely on this bound to receive a
  // named value.
  if (byte > 3) return fail(ErrorKind::InvalidData, "unknown transport codec");
  return static_cast<TransportCodec>(byte);
}

Result<DecodedTransportChunk> transport_chunk_decode(std::span<const std::uint8_t> chunk) {
  if (chunk.size() < kTransportChunkHeaderBytes || std::memcmp(chunk.data(), kMagic, 4) != 0)
    return fail(ErrorKind::InvalidData, "malformed transport frame header");
  const TransportCodec codec = MORVA_TRY(transport_codec_from_byte(chunk[4]));
  const std::uint32_t decoded_length = load_be_u32(chunk.data() + 5);
  // Must come before the reserve below, since the length is taken from the input and could
  // otherwise ask for up to 4 GiB.
  if (decoded_length > kTransportDecodedMaxBytes)
    return fail(ErrorKind::InvalidData, "transport decoded size exceeds bound");
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(decoded_length) + 1);
  if (chunk.size() > kTransportChunkMaxBytes) return fail(ErrorKind::InvalidData, "transport encoded frame exceeds bound");
  const auto payload = chunk.subspan(kTransportChunkHeaderBytes);

  std::size_t produced = 0;
  switch (codec) {
    case TransportCodec::Raw:
      if (payload.size() != decoded_length) return fail(ErrorKind::InvalidData, "raw transport frame length mismatch");
      out.assign(payload.begin(), payload.end());
      return DecodedTransportChunk{codec, std::move(out)};
    case TransportCodec::Gzip: {
      auto decoder = MORVA_TRY(GzipStreamDecoder::over_bytes(payload));
      out.resize(std::size_t(decoded_length) + 1);
      produced = MORVA_TRY(read_into(decoder, out));
      break;
    }
    case TransportCodec::Zstd: {
      auto decoder = MORVA_TRY(ZstdStreamDecoder::over_bytes(payload, kZstdWindowLogTransport));
      out.resize(std::size_t(decoded_length) + 1);
      produced = MORVA_TRY(read_into(decoder, out));
      break;
    }
    case TransportCodec::Lz4: {
      // Checked ahead of decoding so that the payload is known to be one complete frame with
      // nothing after it.
      if (!lz4_transport_structure_ok(payload, decoded_length))
        return fail(ErrorKind::InvalidData, "invalid or truncated LZ4 transport frame");
      auto decoder = MORVA_TRY(Lz4StreamDecoder::over_bytes(payload));
      out.resize(std::size_t(decoded_length) + 1);
      produced = MORVA_TRY(read_into(decoder, out));
      break;
    }
  }
  // Catches both directions: with 10 declared, a stream of 9 bytes and one cut off at 11 both
  // fail.
  if (produced != decoded_length) return fail(ErrorKind::UnexpectedEof, "transport frame decoded length mismatch");
  out.resize(produced);
  return DecodedTransportChunk{codec, std::move(out)};
}

Result<std::vector<std::uint8_t>> transport_chunk_encode(TransportCodec codec, std::span<const std::uint8_t> input,
                                                         int level) {
  // This bound also makes the narrowing of the input size to 32 bits at the end lossless.
  if (input.size() > kTransportDecodedMaxBytes) return fail(ErrorKind::InvalidData, "transport frame exceeds decoded bound");
  std::vector<std::uint8_t> payload;
  switch (codec) {
    case TransportCodec::Raw:
      payload.assign(input.begin(), input.end());
      break;
    case TransportCodec::Gzip:
      payload = MORVA_TRY(gzip_member_encode(input, std::clamp(level, 0, 9)));
      break;
    case TransportCodec::Zstd:
      payload = MORVA_TRY(zstd_frame_encode(
          input, ZstdFrameSettings{.level = std::clamp(level, -7, 22), .window_log = kZstdWindowLogTransport}));
      break;
    case TransportCodec::Lz4:
      payload = MORVA_TRY(lz4_frame_encode(input, Lz4FrameSettings{.checksums = false}));
      break;
  }
  // The largest payload accepted is 16,842,743 bytes, the chunk limit less the nine header bytes.
  // Incompressible input can grow when encoded, so a legal input size alone does not ensure this.
  if (payload.size() >= kTransportChunkMaxBytes - kTransportChunkHeaderBytes + 1)
    return fail(ErrorKind::InvalidData, "transport encoded frame exceeds bound");
  return chunk_assemble(codec, static_cast<std::uint32_t>(input.size()), payload);
}

Result<std::vector<std::uint8_t>> stored_frame_decode(TransportCodec codec, std::span<const std::uint8_t> stored,
                                                      std::uint64_t expected_len) {
  if (codec == TransportCodec::Raw) return std::vector<std::uint8_t>(stored.begin(), stored.end());
  // Compared in 64 bits before the narrowing below; a length of 4 GiB + 5 would otherwise turn
  // into 5.
  if (expected_len > kTransportDecodedMaxBytes) return fail(ErrorKind::InvalidData, "transport decoded size exceeds bound");
  if (stored.size() > kTransportChunkMaxBytes - kTransportChunkHeaderBytes)
    return fail(ErrorKind::InvalidData, "transport encoded frame exceeds bound");
  const auto chunk = chunk_assemble(codec, static_cast<std::uint32_t>(expected_len), stored);
  auto decoded = MORVA_TRY(transport_chunk_decode(chunk));
  // A member is not moved implicitly on return, so without std::move the data would be copied.
  return std::move(decoded.data);
}

}  // namespace morva::helper_protocol
