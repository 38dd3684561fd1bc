#include "helper/helper_data_reply.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include "core/sha256.hpp"

namespace morva::helper {
namespace {

Result<std::vector<uint8_t>> gzip_encode(std::span<const uint8_t> raw, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(ErrorKind::Other, "gzip encoder initialisation failed");
  std::vector<uint8_t> out(deflateBound(&zs, raw.size()));
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return fail(ErrorKind::Other, "gzip encoding failed: " + std::to_string(rc));
  out.resize(produced);
  return out;
}

Result<std::vector<uint8_t>> zstd_encode(std::span<const uint8_t> raw, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return fail(ErrorKind::Other, "zstd encoder allocation failed");
  auto check = [&](size_t rc) -> Status {
    if (ZSTD_isError(rc))
      return fail(ErrorKind::Other, std::string("zstd encoding failed: ") + ZSTD_getErrorName(rc));
    return {};
  };
  std::vector<uint8_t> out;
  Status st = check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level));
  if (st) st = check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 24));
  if (st) st = check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1));
  if (st) st = check(ZSTD_CCtx_setPledgedSrcSize(cctx, raw.size()));
  if (st) {
    out.resize(ZSTD_compressBound(raw.size()));
    size_t n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
    st = check(n);
    if (st) out.resize(n);
  }
  ZSTD_freeCCtx(cctx);
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<uint8_t>> lz4_encode(std::span<const uint8_t> raw) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.blockSizeID = LZ4F_default;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  std::vector<uint8_t> out(LZ4F_compressFrameBound(raw.size(), &prefs));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), raw.data(), raw.size(), &prefs);
  if (LZ4F_isError(n))
    return fail(ErrorKind::InvalidData, std::string("LZ4 encoding failed: ") + LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace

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

Result<std::vector<uint8_t>> transport_chunk_encode(uint8_t codec, int32_t level,
                                                    std::span<const uint8_t> raw) {
  if (raw.size() > kChunkDecodedBound)
    return fail(ErrorKind::InvalidData, "transport frame exceeds decoded bound");
  std::vector<uint8_t> encoded;
  std::span<const uint8_t> body;
  switch (codec) {
    case 0: body = raw; break;
    case 1: encoded = MORVA_TRY(gzip_encode(raw, std::clamp(level, 0, 9))); body = encoded; break;
    case 2: encoded = MORVA_TRY(zstd_encode(raw, std::clamp(level, -7, 22))); body = encoded; break;
    case 3: encoded = MORVA_TRY(lz4_encode(raw)); body = encoded; break;
    default: return fail(ErrorKind::InvalidData, "unknown transport codec");
  }
  if (body.size() >= kChunkEncodedBound)
    return fail(ErrorKind::InvalidData, "transport encoded frame exceeds bound");
  std::vector<uint8_t> chunk(body.size() + 9);
  auto len = static_cast<uint32_t>(raw.size());
  chunk[0] = 'M';
  chunk[1] = 'T';
  chunk[2] = 'C';
  chunk[3] = '1';
  chunk[4] = codec;
  chunk[5] = static_cast<uint8_t>(len >> 24);
  chunk[6] = static_cast<uint8_t>(len >> 16);
  chunk[7] = static_cast<uint8_t>(len >> 8);
  chunk[8] = static_cast<uint8_t>(len);
  if (!body.empty()) std::memcpy(chunk.data() + 9, body.data(), body.size());
  return chunk;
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
    Sha256Digest hashed{};
    std::optional<std::thread> hasher;
    try {
      hasher.emplace([&] {
        // The kernel keeps 15 bytes of the name "stream-source-sha256".
        pthread_setname_np(pthread_self(), "stream-source-s");
        hashed = sha256(raw);
      });
    } catch (...) {
      // No thread to be had: hash on this one.
      hashed = sha256(raw);
    }
    auto encoded = transport_chunk_encode(codec, level, raw);
    if (hasher) hasher->join();
    if (!encoded) return fail(std::move(encoded).error());
    chunk = std::move(*encoded);
    digest = hashed;
  } else {
    if (checksum) digest = sha256(raw);
    chunk = MORVA_TRY(transport_chunk_encode(codec, level, raw));
  }
  std::vector<uint8_t> out;
  out.reserve(1 + (digest ? 32 : 0) + chunk.size());
  out.push_back(digest ? 1 : 0);
  if (digest) out.insert(out.end(), digest->begin(), digest->end());
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace morva::helper
