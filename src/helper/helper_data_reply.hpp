// Data replies: an optional SHA-256 of the raw block followed by one transport
// chunk ("MTC1", codec byte, decoded length u32 BE, encoded bytes) holding the
// block raw, as one gzip member, one zstd frame (window log 24, content size
// declared) or one LZ4 frame (independent blocks, no checksums, no content
// size).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace morva::helper {

inline constexpr uint32_t kChunkDecodedBound = 16'777'216;
inline constexpr size_t kChunkEncodedBound = 16'842'744;  // encoded length must stay below
inline constexpr size_t kParallelHashMinBytes = 1'048'576;

enum class TransportCodecCode : uint8_t { Raw = 0, Gzip = 1, Zstd = 2, Lz4 = 3 };

// "unknown transport codec" (invalid data) for a codec above 3; "compression
// level is out of range" (invalid input) for a level outside the codec's range.
Status transport_codec_level_check(uint8_t codec, int32_t level);

Result<std::vector<uint8_t>> transport_chunk_encode(uint8_t codec, int32_t level,
                                                    std::span<const uint8_t> raw);

// With `parallel_hash`, a compressed block of at least 1 MiB whose checksum is
// asked is hashed on a short thread while it is encoded (when the process may
// use two or more processors). The bytes are the same either way.
Result<std::vector<uint8_t>> read_reply_encode(std::span<const uint8_t> raw, uint8_t codec,
                                               int32_t level, bool checksum, bool parallel_hash);

// The number of processors this process may run on, 0 when it cannot be told.
unsigned available_processors();

}  // namespace morva::helper
