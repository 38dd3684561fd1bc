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

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

Result<std::vector<uint8_t>> read_reply_encode(std::span<const uint8_t> raw, uint8_t codec,
                                               int32_t level, bool checksum, bool parallel_hash) {
  MORVA_CHECK(transport_codec_level_check(codec, level));
  std::optional<Sha256Digest> digest;
  std::vector<uint8_t> chunk;
  if (parallel_hash && codec != 0 && checksum && raw.size() >= kParallelHashMinBytes &&
      available_processors() >= 2) {
    auto hasher = spawn_named("stream-source-sha256", [raw] { return sha256(raw); });
    if (!hasher) {
      // No thread to be had: hash first, then encode, on this one.
      digest = sha256(raw);
      chunk = MORVA_TRY(transport_chunk_encode(static_cast<TransportCodec>(codec), raw, level));
    } else {
      auto encoded = transport_chunk_encode(static_cast<TransportCodec>(codec), raw, level);
      auto hashed = hasher->join();
      if (!hashed) return fail(ErrorKind::Other, "source hash worker panicked");
      if (!encoded) return fail(std::move(encoded).error());
      chunk = std::move(*encoded);
      digest = *hashed;
    }
  } else {
    if (checksum) digest = sha256(raw);
    chunk = MORVA_TRY(transport_chunk_encode(static_cast<TransportCodec>(codec), raw, level));
  }
  std::vector<uint8_t> out;
  out.reserve(1 + (digest ? 32 : 0) + chunk.size());
  out.push_back(digest ? 1 : 0);
  if (digest) out.insert(out.end(), digest->begin(), digest->end());
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace morva::helper
