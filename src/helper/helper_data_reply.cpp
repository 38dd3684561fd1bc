/*
 * Encodes a block of raw bytes as a reply: a flag byte, an optional SHA-256 digest of the raw
 * bytes, and a transport chunk. read_reply_encode_parts validates the codec and level, then hashes
 * and encodes, using a second thread for the hash when the block is large enough and two
 * processors are available. For codec 0 it returns only the head and leaves the block with the
 * caller, which saves a copy. read_reply_encode joins the pieces into one buffer.
 */
#include "helper/helper_data_reply.hpp"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/named_thread.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"

namespace morva::helper {

using helper_protocol::transport_chunk_encode;
using helper_protocol::TransportCodec;

// Each codec has its own level range: level -7 is valid for codec 2 but not for codec 1, and
// codecs 0 and 3 take only 0. An unknown codec is invalid data, a bad level invalid input.
Status transport_codec_level_check(uint8_t codec, int32_t level) {
  bool ok;
  switch (codec) {
    case 0:
    case 3: ok = level == 0; break;
    case 1: ok = level >= 0 && level <= 9; break;
    case 2: ok = level >= -7 && level <= 22; break;
    default: return fail(ErrorKind::InvalidData, "unknown transport codec");
  }
  if (!ok) return fail(ErrorKind::InvalidInput, "compression level is out of range");
  return {};
}

// Counts the processors this thread may run on, not those installed. 0 means the count is unknown,
// which keeps hashing on the calling thread.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

namespace {

// The chunk header of a raw block, as transport_chunk_encode puts it in front.
Status raw_chunk_header_append(std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  // Checking the bound first also protects the narrowing of the size to 32 bits below.
  if (raw.size() > helper_protocol::kTransportDecodedMaxBytes)
    return fail(ErrorKind::InvalidData, "transport frame exceeds decoded bound");
  const auto header =
      helper_protocol::transport_chunk_header(helper_protocol::TransportCodec::Raw, static_cast<uint32_t>(raw.size()));
  out.insert(out.end(), header.begin(), header.end());
  return {};
}

}  // namespace

Result<ReplyParts> read_reply_encode_parts(std::span<const uint8_t> raw, uint8_t codec, int32_t level,
                                           bool checksum, bool parallel_hash) {
  MORVA_CHECK(transport_codec_level_check(codec, level));
  std::optional<Sha256Digest> digest;
  ReplyParts parts;
  // Codec 0 has no encoding work that could overlap with the hash, so no thread is started.
  if (codec == 0) {
    if (checksum) digest = sha256(raw);
  } else if (parallel_hash && checksum && raw.size() >= kParallelHashMinBytes && available_processors() >= 2) {
    // The lambda captures the span, not the bytes, so the raw block must stay alive and unchanged
    // until the join.
    auto hasher = spawn_named("stream-source-sha256", [raw] { return sha256(raw); });
    if (!hasher) {
      // No thread to be had: hash first, then encode, on this one.
      digest = sha256(raw);
      parts.chunk = MORVA_TRY(transport_chunk_encode(static_cast<helper_protocol::TransportCodec>(codec), raw, level));
    } else {
      // An encoding error is held back until the worker is joined. Returning at once would let the
      // caller release the block while the worker might still be reading it.
      auto encoded = transport_chunk_encode(static_cast<helper_protocol::TransportCodec>(codec), raw, level);
      auto hashed = hasher->join();
      if (!hashed) return fail(ErrorKind::Other, "source hash worker panicked");
      if (!encoded) return fail(std::move(encoded).error());
      parts.chunk = std::move(*encoded);
      digest = *hashed;
    }
  } else {
    if (checksum) digest = sha256(raw);
    parts.chunk = MORVA_TRY(transport_chunk_encode(static_cast<helper_protocol::TransportCodec>(codec), raw, level));
  }
  // Room for the largest head: flag, digest and chunk header. Without a digest, or with an encoded
  // chunk, part of it stays unused.
  parts.head.reserve(1 + 32 + helper_protocol::kTransportChunkHeaderBytes);
  // The flag tells the receiver whether 32 digest bytes come next. With codec 0 the chunk header
  // therefore starts at byte 33 of the head, or at byte 1 without a digest.
  parts.head.push_back(digest ? 1 : 0);
  if (digest) parts.head.insert(parts.head.end(), digest->begin(), digest->end());
  if (codec == 0) {
    MORVA_CHECK(raw_chunk_header_append(raw, parts.head));
    // The head ends with a header announcing raw.size() bytes, so the caller has to send exactly
    // that block right after it.
    parts.block_follows = true;
  }
  return parts;
}

Result<std::vector<uint8_t>> read_reply_encode(std::span<const uint8_t> raw, uint8_t codec,
                                               int32_t level, bool checksum, bool parallel_hash) {
  ReplyParts parts = MORVA_TRY(read_reply_encode_parts(raw, codec, level, checksum, parallel_hash));
  // The body is only a view, of either the caller's block or parts.chunk, so parts must outlive
  // the copy below.
  const std::span<const uint8_t> body = parts.block_follows ? raw : std::span<const uint8_t>(parts.chunk);
  std::vector<uint8_t> out;
  out.reserve(parts.head.size() + body.size());
  out.insert(out.end(), parts.head.begin(), parts.head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace morva::helper
