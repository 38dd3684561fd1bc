// labels: unit
#include "helper_protocol/transport_chunk.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::helper_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the chunk codec from both ends: what transport_chunk_encode writes, what
// transport_chunk_decode accepts, and which error it gives for bad input. Chunks come from the
// encoder or from the builders here, where header gives the nine fixed bytes, chunk adds a payload
// and lz4_frame makes LZ4 frames with chosen flag bits. The builders do not check that their parts
// agree, and the refusal rows depend on that. Later tests decode bare frames through
// stored_frame_decode and hand payloads to command-line tools.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The decoded length goes in high byte first, unlike the LZ4 fields that put_le32 writes low byte
// first. For 16 MiB, 0x01000000, the last four bytes are 01 00 00 00.
Bytes header(std::uint8_t codec, std::uint32_t len) {
  return Bytes{'M', 'T', 'C', '1', codec, std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
               std::uint8_t(len)};
}

// len is what the header claims for the decoded data, not the payload's size, so a test can state
// a wrong length on purpose: chunk(1, 69999, gz) wraps a member that decodes to 70000 bytes.
Bytes chunk(std::uint8_t codec, std::uint32_t len, const Bytes& payload) {
  Bytes c = header(codec, len);
  c.insert(c.end(), payload.begin(), payload.end());
  return c;
}

Bytes sample(std::size_t n) {
  Bytes out(n);
  // Only the low eight bits are kept. i * 7 repeats every 256 bytes, so the data compresses, while
  // i >> 9 changes the pattern every 512 bytes: byte 0 is 0 and byte 512 is 0 ^ 1 = 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  return out;
}

std::uint32_t block_word(std::uint32_t w) { return w; }
void put_le32(Bytes& b, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(w >> (8 * i)));
}

// An LZ4 frame built by hand: magic, FLG, BD, optional content size, a header
// checksum byte (any value: the structural check does not look at it), blocks
// and the end mark.
Bytes lz4_frame(std::uint8_t flg, std::uint8_t bd, std::vector<std::uint32_t> blocks, std::optional<std::uint64_t> content_size = {}) {
  Bytes f;
  put_le32(f, kLz4FrameMagic);
  f.push_back(flg);
  f.push_back(bd);
  if (content_size) {
    put_le32(f, std::uint32_t(*content_size));
    put_le32(f, std::uint32_t(*content_size >> 32));
  }
  f.push_back(0x00);
  for (auto size : blocks) {
    put_le32(f, block_word(size));
    // The top bit of a block word marks an uncompressed block and is not part of its length, so
    // 0x80000005 is followed by five bytes of 0x11. A plain 5 has the same five bytes but claims
    // they are compressed.
    f.insert(f.end(), size & 0x7fffffff, 0x11);
    if (flg & 0x10) put_le32(f, 0);
  }
  // A zero block word is the end mark. 0x80000000 also describes a block of no bytes but is not
  // this mark, and the empty block row expects it to be refused.
  put_le32(f, 0);
  if (flg & 0x04) put_le32(f, 0);
  return f;
}

TEST(TransportChunk, GoldenBytes) {
  EXPECT_EQ(hex_lower(*transport_chunk_encode(TransportCodec::Raw, Bytes{'a', 'b', 'c'}, 0)), "4d5443310000000003616263");
  // An empty input still yields a whole Zstandard frame. After the magic, descriptor 20 means a
  // single segment without a checksum, 00 is the content size, and 010000 is a last raw block of
  // length zero.
  EXPECT_EQ(hex_lower(*transport_chunk_encode(TransportCodec::Zstd, {}, 3)), "4d5443310200000000" "28b52ffd2000010000");
  EXPECT_EQ(hex_lower(*transport_chunk_encode(TransportCodec::Gzip, {}, 6)),
            "4d5443310100000000" "1f8b08000000000000ff03000000000000000000");
  // Wire LZ4 frames carry no checksums: FLG 0x60.
  auto lz4 = *transport_chunk_encode(TransportCodec::Lz4, {}, 0);
  EXPECT_EQ(hex_lower(std::span(lz4).first(15)), "4d5443310300000000" "04224d186040");

  auto empty = transport_chunk_decode(from_hex("4d5443310000000000"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->codec, TransportCodec::Raw);
  EXPECT_TRUE(empty->data.empty());
}

TEST(TransportChunk, RoundTripsEveryCodecAndLevel) {
  struct Row {
    TransportCodec codec;
    int level;
  } rows[] = {{TransportCodec::Raw, 0}, {TransportCodec::Gzip, 0}, {TransportCodec::Gzip, 6}, {TransportCodec::Gzip, 99},
              {TransportCodec::Zstd, -7}, {TransportCodec::Zstd, 3}, {TransportCodec::Zstd, -100}, {TransportCodec::Lz4, 0}};
  // 16u << 20 is the largest decoded length a chunk may declare; at that size a raw chunk is
  // 16,777,225 bytes with its header. Level 99 is above gzip's highest level, 9, and must still
  // encode rather than fail.
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(100000), std::size_t(16u << 20)}) {
    Bytes data = sample(n);
    for (auto row : rows) {
      SCOPED_TRACE(std::to_string(int(row.codec)) + "/" + std::to_string(row.level) + " n=" + std::to_string(n));
      auto c = transport_chunk_encode(row.codec, data, row.level);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_LE(c->size(), kTransportChunkMaxBytes);
      auto d = transport_chunk_decode(*c);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->codec, row.codec);
      EXPECT_TRUE(d->data == data);
    }
  }
  // Frames the engine writes (with checksums) and frames with a content size are read too.
  Bytes data = sample(300000);
  EXPECT_TRUE(transport_chunk_decode(chunk(3, 300000, *lz4_frame_encode(data, {.checksums = true}))));
  EXPECT_TRUE(transport_chunk_decode(chunk(2, 300000, *zstd_frame_encode(data, {.checksum = true}))));
}

TEST(TransportChunk, EncoderRefusesInputAboveTheBound) {
  Bytes big((16u << 20) + 1);
  auto r = transport_chunk_encode(TransportCodec::Raw, big, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transport frame exceeds decoded bound");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
}

// One bad chunk with the exact error it must give. The kind matters as well as the text: a length
// mismatch is UnexpectedEof for the compressed codecs but InvalidData for a raw chunk.
struct Refusal {
  const char* what;
  Bytes chunk;
  ErrorKind kind;
  const char* message;
};

TEST(TransportChunk, EveryRefusalHasItsMessage) {
  const Bytes data = sample(70000);
  const Bytes gz = *gzip_member_encode(data);
  const Bytes zs = *zstd_frame_encode(data);
  const Bytes l4 = *lz4_frame_encode(data, {.checksums = false});
  Bytes too_long = header(0, 16u << 20);
  too_long.resize(kTransportChunkMaxBytes + 1);
  // Breaks both limits at once, which fixes their order: the row expects the message for the
  // decoded length, so that check must come before the one on the chunk's own size.
  Bytes too_long_and_too_large = header(0, (16u << 20) + 1);
  too_long_and_too_large.resize(kTransportChunkMaxBytes + 1);
  // The row declares 70000, the length of the first member alone, and expects a length mismatch: a
  // second member must not be silently ignored.
  Bytes two_gzip = gz;
  two_gzip.insert(two_gzip.end(), gz.begin(), gz.end());
  // Ten zero bytes cannot start another gzip member, so this fails with InvalidData, not with the
  // UnexpectedEof of two_gzip.
  Bytes gzip_garbage = gz;
  gzip_garbage.insert(gzip_garbage.end(), 10, 0);
  Bytes lz4_trailing = l4;
  lz4_trailing.push_back(0);
  // The row declares 140000, the true total of both frames, so the refusal can come only from
  // there being two frames in one chunk.
  Bytes lz4_two = l4;
  lz4_two.insert(lz4_two.end(), l4.begin(), l4.end());
  Bytes lz4_bad_checksum = *lz4_frame_encode(data, {.checksums = true});
  lz4_bad_checksum[lz4_bad_checksum.size() - 1] ^= 1;
  Bytes big_window = *zstd_frame_encode(sample(17u << 20), {.window_log = 25});

  // FLG 0x60 with BD 0x40 is the valid pair that the hand-built LZ4 rows depart from: 0x20 clears
  // the version, 0x62 and 0x41 set reserved bits, and BD codes 0 and 3 lie below the lowest valid
  // code, 4. The made-up header checksum does not get in the way, because the structural check
  // comes first.
  const std::vector<Refusal> rows = {
      {"8 bytes", Bytes{'M', 'T', 'C', '1', 0, 0, 0, 0}, ErrorKind::InvalidData, "malformed transport frame header"},
      {"empty", Bytes{}, ErrorKind::InvalidData, "malformed transport frame header"},
      {"wrong magic", chunk(0, 0, {}).size() ? Bytes{'M', 'T', 'C', '2', 0, 0, 0, 0, 0} : Bytes{}, ErrorKind::InvalidData,
       "malformed transport frame header"},
      {"codec 4", chunk(4, 0, {}), ErrorKind::InvalidData, "unknown transport codec"},
      {"codec 255", chunk(255, 0, {}), ErrorKind::InvalidData, "unknown transport codec"},
      {"decoded length 16 MiB + 1", header(0, (16u << 20) + 1), ErrorKind::InvalidData,
       "transport decoded size exceeds bound"},
      {"too large and too long", too_long_and_too_large, ErrorKind::InvalidData, "transport decoded size exceeds bound"},
      {"chunk one byte too long", too_long, ErrorKind::InvalidData, "transport encoded frame exceeds bound"},
      {"raw one short", chunk(0, 4, Bytes{1, 2, 3}), ErrorKind::InvalidData, "raw transport frame length mismatch"},
      {"raw one long", chunk(0, 2, Bytes{1, 2, 3}), ErrorKind::InvalidData, "raw transport frame length mismatch"},
      {"gzip more than declared", chunk(1, 69999, gz), ErrorKind::UnexpectedEof, "transport frame decoded length mismatch"},
      {"gzip fewer than declared", chunk(1, 70001, gz), ErrorKind::UnexpectedEof, "transport frame decoded length mismatch"},
      {"two gzip members", chunk(1, 70000, two_gzip), ErrorKind::UnexpectedEof, "transport frame decoded length mismatch"},
      {"zstd more than declared", chunk(2, 0, zs), ErrorKind::UnexpectedEof, "transport frame decoded length mismatch"},
      {"zstd fewer than declared", chunk(2, 70001, zs), ErrorKind::UnexpectedEof, "transport frame decoded length mismatch"},
      {"lz4 more than declared", chunk(3, 69999, l4), ErrorKind::UnexpectedEof, "transport frame decoded length mismatch"},
      {"lz4 6 bytes", chunk(3, 0, Bytes{0x04, 0x22, 0x4d, 0x18, 0x60, 0x40}), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 trailing byte", chunk(3, 70000, lz4_trailing), ErrorKind::InvalidData, "invalid or truncated LZ4 transport frame"},
      {"lz4 two frames", chunk(3, 140000, lz4_two), ErrorKind::InvalidData, "invalid or truncated LZ4 transport frame"},
      {"lz4 cut", chunk(3, 70000, Bytes(l4.begin(), l4.end() - 1)), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 content size differs", chunk(3, 5, lz4_frame(0x68, 0x40, {5}, 6)), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 content size header too short", chunk(3, 0, Bytes{0x04, 0x22, 0x4d, 0x18, 0x68, 0x40, 0, 0, 0, 0, 0, 0, 0}),
       ErrorKind::InvalidData, "invalid or truncated LZ4 transport frame"},
      {"lz4 empty block", chunk(3, 0, lz4_frame(0x60, 0x40, {0x80000000u})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 block above 64 KiB", chunk(3, 65537, lz4_frame(0x60, 0x40, {0x80000000u | 65537})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 block code 3", chunk(3, 5, lz4_frame(0x60, 0x30, {0x80000005u})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 block code 0", chunk(3, 5, lz4_frame(0x60, 0x00, {0x80000005u})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 version 00", chunk(3, 5, lz4_frame(0x20, 0x40, {0x80000005u})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 reserved FLG bit", chunk(3, 5, lz4_frame(0x62, 0x40, {0x80000005u})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 reserved BD bit", chunk(3, 5, lz4_frame(0x60, 0x41, {0x80000005u})), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
      {"lz4 legacy magic", chunk(3, 0, Bytes{0x02, 0x21, 0x4c, 0x18, 0, 0, 0, 0}), ErrorKind::InvalidData,
       "invalid or truncated LZ4 transport frame"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = transport_chunk_decode(row.chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(r.error().kind(), row.kind);
  }

  // Damage found by the codecs themselves keeps the codec's message.
  struct CodecDamage {
    const char* what;
    Bytes chunk;
  } damaged[] = {{"lz4 content checksum", chunk(3, 70000, lz4_bad_checksum)},
                 {"gzip garbage after the member", chunk(1, 70000, gzip_garbage)},
                 {"zstd window above 2^24", chunk(2, 17u << 20, big_window)}};
  for (const auto& row : damaged) {
    SCOPED_TRACE(row.what);
    auto r = transport_chunk_decode(row.chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << r.error().message();
  }
}

TEST(TransportChunk, BoundsAreInclusive) {
  // decoded length 16 MiB passes; a chunk of exactly 16,842,752 bytes passes the length bound.
  Bytes max_raw = header(0, 16u << 20);
  max_raw.resize(9 + (16u << 20), 0x42);
  auto r = transport_chunk_decode(max_raw);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data.size(), 16u << 20);
  Bytes exact = header(0, 16u << 20);
  exact.resize(kTransportChunkMaxBytes);
  // Reaching the raw length comparison proves that the size bound let the chunk through: its
  // payload is 16,842,743 bytes against a declared 16,777,216.
  EXPECT_EQ(transport_chunk_decode(exact).error().message(), "raw transport frame length mismatch");
  // A 64 KiB block under a 64 KiB maximum passes the structural check (the
  // frame decoder then checks the made-up header checksum).
  auto lz = transport_chunk_decode(chunk(3, 65536, lz4_frame(0x60, 0x40, {0x80000000u | 65536})));
  ASSERT_FALSE(lz);
  EXPECT_NE(lz.error().message(), "invalid or truncated LZ4 transport frame");
}

TEST(TransportChunk, StoredFramesAreCheckedAsChunks) {
  Bytes data = sample(4u << 20);
  Bytes lz = *lz4_frame_encode(data);
  // A stored frame has no nine-byte header; codec and decoded length come as arguments, yet the
  // same length limits and messages apply.
  auto back = stored_frame_decode(TransportCodec::Lz4, lz, data.size());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
  EXPECT_EQ(stored_frame_decode(TransportCodec::Lz4, lz, data.size() - 1).error().message(),
            "transport frame decoded length mismatch");
  EXPECT_EQ(stored_frame_decode(TransportCodec::Zstd, *zstd_frame_encode(data), (16u << 20) + 1).error().message(),
            "transport decoded size exceeds bound");
  // 1ull << 32 would become 0 if cut to 32 bits, so the bound has to be tested on the full 64-bit
  // value.
  EXPECT_EQ(stored_frame_decode(TransportCodec::Zstd, *zstd_frame_encode(data), 1ull << 32).error().message(),
            "transport decoded size exceeds bound");
  // For raw data the given length is not compared: 99 is passed and the three bytes come back,
  // where a raw chunk with a wrong length is refused.
  auto raw = stored_frame_decode(TransportCodec::Raw, Bytes{1, 2, 3}, 99);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 3u);
  auto gz = stored_frame_decode(TransportCodec::Gzip, *gzip_member_encode({}), 0);
  ASSERT_TRUE(gz);
  EXPECT_TRUE(gz->empty());
}

TEST(TransportChunk, PayloadsDecodeWithTheStandardTools) {
  test::TempDir dir;
  Bytes data = sample(1u << 20);
  struct Tool {
    TransportCodec codec;
    std::vector<std::string> argv;
  } tools[] = {{TransportCodec::Gzip, {"gzip", "-d", "-c"}}, {TransportCodec::Zstd, {"zstd", "-q", "-d", "-c"}},
               {TransportCodec::Lz4, {"lz4", "-q", "-d", "-c"}}};
  for (auto& tool : tools) {
    // GTEST_SKIP leaves the whole test, so a missing tool also skips the tools after it in the
    // list; those before it have already been checked.
    if (!test::have_program(tool.argv[0])) GTEST_SKIP() << tool.argv[0] << " not installed";
    auto c = *transport_chunk_encode(tool.codec, data, 3);
    auto path = dir / "payload";
    // Drops the nine header bytes; what is left must be a complete frame that a tool can read
    // without knowing about chunks.
    test::write_file(path, std::string(c.begin() + 9, c.end()));
    auto argv = tool.argv;
    argv.push_back(path.string());
    auto out = test::run_ok(argv);
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == std::string(data.begin(), data.end())) << tool.argv[0];
  }
}

}  // namespace
}  // namespace morva::helper_protocol
