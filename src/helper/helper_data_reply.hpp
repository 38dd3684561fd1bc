// Data replies: an optional SHA-256 of the raw block followed by one transport
// chunk (helper_protocol/transport_chunk.hpp) holding the block, and the codec and
// level rules of the helper's requests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace morva::helper {

inline constexpr size_t kParallelHashMinBytes = 1'048'576;

// "unknown transport codec" (invalid data) for a codec above 3; "compression
// level is out of range" (invalid input) for a level outside the codec's range.
Status transport_codec_level_check(uint8_t codec, int32_t level);

// A reply as the parts written one after the other: `head` (the checksum flag,
// the digest when asked and, for a raw chunk, the chunk header), then `chunk`
// (the whole encoded chunk) or, for a raw chunk, the block itself, which is
// not copied (`chunk` stays empty).
struct ReplyParts {
  std::vector<uint8_t> head;
  std::vector<uint8_t> chunk;
  bool block_follows = false;
};

// With `parallel_hash`, a compressed block of at least 1 MiB whose checksum is
// asked is hashed on a short thread while it is encoded (when the process may
// use two or more processors). The bytes are the same either way.
Result<ReplyParts> read_reply_encode_parts(std::span<const uint8_t> raw, uint8_t codec, int32_t level,
                                           bool checksum, bool parallel_hash);

// The same reply in one buffer.
Result<std::vector<uint8_t>> read_reply_encode(std::span<const uint8_t> raw, uint8_t codec,
                                               int32_t level, bool checksum, bool parallel_hash);

// The number of processors this process may run on, 0 when it cannot be told.
unsigned available_processors();

}  // namespace morva::helper
