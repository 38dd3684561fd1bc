// The transport chunk: one block of disk data, raw or compressed, behind a
// nine-byte header.
//
//   offset 0  "MTC1"
//   offset 4  codec byte (0 raw, 1 gzip, 2 zstd, 3 LZ4 frame)
//   offset 5  decoded length, u32 big-endian, at most 16 MiB
//   offset 9  payload, to the end of the buffer that holds the chunk
//
// A whole chunk is at most 16 MiB + 64 KiB. The decoder bounds every length
// before it decodes, never produces more than the declared length plus one
// byte, and requires the decoded length to come out exactly as declared. Stored
// image frames are checked by the same decoder with the header put in front of
// them (`stored_frame_decode`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace morva::helper_protocol {

enum class TransportCodec : std::uint8_t { Raw = 0, Gzip = 1, Zstd = 2, Lz4 = 3 };

inline constexpr std::size_t kTransportChunkHeaderBytes = 9;
inline constexpr std::size_t kTransportDecodedMaxBytes = 16u << 20;                    // 16,777,216
inline constexpr std::size_t kTransportChunkMaxBytes = (16u << 20) + (64u << 10);      // 16,842,752

// The codec a byte names; any value above 3 is invalid data "unknown transport codec".
Result<TransportCodec> transport_codec_from_byte(std::uint8_t byte);

struct DecodedTransportChunk {
  TransportCodec codec;
  std::vector<std::uint8_t> data;
};

// The nine header bytes of a chunk of `codec` that decodes to `decoded_length`
// bytes: the one builder of the header, for a chunk assembled in one buffer
// and for one whose payload is sent after it.
std::array<std::uint8_t, kTransportChunkHeaderBytes> transport_chunk_header(TransportCodec codec,
                                                                            std::uint32_t decoded_length);

// Decodes one whole chunk held in `chunk`.
Result<DecodedTransportChunk> transport_chunk_decode(std::span<const std::uint8_t> chunk);

// Encodes `input` as one chunk: gzip one member at `level` clamped to 0..9,
// zstd one frame at `level` clamped to -7..22 with window log 24 and the
// content size declared, LZ4 one frame with independent blocks and no
// checksums or content size; raw and LZ4 ignore the level.
Result<std::vector<std::uint8_t>> transport_chunk_encode(TransportCodec codec, std::span<const std::uint8_t> input,
                                                         int level);

// Decodes one stored image frame of `expected_len` decoded bytes. A raw frame
// is returned as it is (its length is the caller's to check); any other frame
// gets the chunk header put in front of it and is decoded as a chunk.
Result<std::vector<std::uint8_t>> stored_frame_decode(TransportCodec codec, std::span<const std::uint8_t> stored,
                                                      std::uint64_t expected_len);

}  // namespace morva::helper_protocol
