// labels: unit
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the gzip, zstd and LZ4 codecs for round trips, exact header bytes, refusal of cut,
// damaged or oversized input, and exchange with the command-line tools. The helpers hide the
// differences between formats, so most tests run one body over kCodecs. Encoded frames go back
// either through decode_bytes, which hands over the whole buffer, or through decode_all, which
// pulls from a ByteReader in small pieces. Input comes from a seeded generator, and the interop
// tests skip when a tool is not installed.
enum class Codec { Gzip, Zstd, Lz4 };
const char* name_of(Codec c) { return c == Codec::Gzip ? "gzip" : c == Codec::Zstd ? "zstd" : "lz4"; }

std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Takes two digits per byte, so "502a" becomes 0x50, 0x2a. A leftover odd digit is dropped, and
// std::stoi throws if a pair does not begin with a number.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Compressible but not trivial: runs of text with random bytes between them.
Bytes sample(std::size_t n, unsigned seed = 7) {
  Bytes out;
  out.reserve(n);
  std::string noise = test::random_bytes(4096, seed);
  std::size_t i = 0;
  // Each full round adds 31 bytes of text and 17 of noise. Both inner loops recheck the size, so
  // the result has exactly n bytes: n = 40 gives 31 of text and 9 of noise. The noise index runs
  // on between rounds and wraps at the end of the noise.
  while (out.size() < n) {
    const char* text = "Morva Clone sample sector data ";
    for (const char* p = text; *p && out.size() < n; ++p) out.push_back(static_cast<std::uint8_t>(*p));
    for (int k = 0; k < 17 && out.size() < n; ++k) out.push_back(static_cast<std::uint8_t>(noise[(i++) % noise.size()]));
  }
  return out;
}

// lz4_checksums has an effect for LZ4 alone, which is why tests that loop over it skip the false
// round for the other codecs.
Result<Bytes> encode(Codec c, std::span<const std::uint8_t> in, bool lz4_checksums = true) {
  switch (c) {
    case Codec::Gzip: return gzip_member_encode(in);
    case Codec::Zstd: return zstd_frame_encode(in);
    case Codec::Lz4: return lz4_frame_encode(in, {.checksums = lz4_checksums});
  }
  return fail(ErrorKind::Other, "codec");
}

// Hands out its input a few bytes at a time, to exercise the decoders' refills.
class TrickleReader final : public ByteReader {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader.
  explicit TrickleReader(std::span<const std::uint8_t> b) : bytes_(b) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // The cap goes 1, 38, 75 and so on, and stays between 1 and 4099, so reads end at uneven
    // places inside headers and blocks. Once the input is used up the middle term is 0, and the
    // returned 0 signals the end.
    std::size_t n = std::min({out.size(), bytes_.size() - pos_, std::size_t(1 + (calls_++ * 37) % 4099)});
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0, calls_ = 0;
};

Result<Bytes> decode_all(Codec c, ByteReader& source, std::size_t buffer = 1024) {
  // 64 MiB is far above anything decoded through here (about 2.6 MB at most), so a refusal comes
  // from the stream itself and not from the bound.
  constexpr std::size_t kBound = 64u << 20;
  switch (c) {
    case Codec::Gzip: {
      auto d = MORVA_TRY(GzipStreamDecoder::over_reader(source, buffer));
      return read_bounded(d, kBound, "gzip");
    }
    case Codec::Zstd: {
      auto d = MORVA_TRY(ZstdStreamDecoder::over_reader(source, kZstdWindowLogWholeImage, buffer));
      return read_bounded(d, kBound, "zstd");
    }
    case Codec::Lz4: {
      auto d = MORVA_TRY(Lz4StreamDecoder::over_reader(source, buffer));
      return read_bounded(d, kBound, "lz4");
    }
  }
  return fail(ErrorKind::Other, "codec");
}

// The bound limits decoded bytes, not input. Zstd gets the wide whole-image window here, so window
// refusals are tested by calling zstd_decode_bounded directly.
Result<Bytes> decode_bytes(Codec c, std::span<const std::uint8_t> in, std::size_t bound = 64u << 20) {
  switch (c) {
    case Codec::Gzip: return gzip_decode_bounded(in, bound);
    case Codec::Zstd: return zstd_decode_bounded(in, bound, kZstdWindowLogWholeImage);
    case Codec::Lz4: return lz4_decode_bounded(in, bound);
  }
  return fail(ErrorKind::Other, "codec");
}

const Codec kCodecs[] = {Codec::Gzip, Codec::Zstd, Codec::Lz4};

TEST(Codec, EmptyInputGivesTheKnownBytes) {
  EXPECT_EQ(hex_lower(*zstd_frame_encode({})), "28b52ffd2000010000");
  EXPECT_EQ(hex_lower(*gzip_member_encode({})), "1f8b08000000000000ff03000000000000000000");
  EXPECT_EQ(hex_lower(*lz4_frame_encode({})), "04224d187440bd00000000055dcc02");
  for (Codec c : kCodecs) {
    // An empty payload still produces a frame, and that frame must decode to nothing without an
    // error. Input of zero bytes is a different case and is refused.
    auto frame = *encode(c, {});
    auto back = decode_bytes(c, frame);
    ASSERT_TRUE(back) << name_of(c) << ": " << back.error().message();
    EXPECT_TRUE(back->empty());
  }
}

TEST(Codec, RoundTripsWholeAndTrickled) {
  // Several sizes sit on or just past a limit where the LZ4 block descriptor changes: 65536 still
  // gets 0x40 and 65537 gets 0x50. The last one goes 3 bytes past 4 MiB.
  const std::size_t sizes[] = {1, 4095, 65536, 65537, 262145, 4u << 20, (4u << 20) + 3};
  for (Codec c : kCodecs) {
    for (std::size_t n : sizes) {
      SCOPED_TRACE(std::string(name_of(c)) + " " + std::to_string(n));
      Bytes data = sample(n, static_cast<unsigned>(n));
      auto frame = encode(c, data);
      ASSERT_TRUE(frame);
      auto whole = decode_bytes(c, *frame);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(*whole, data);
      // Sizes up to 262145 also run with a 64-byte buffer, which forces many refills per frame.
      // The 4 MiB sizes are decoded from the whole buffer only.
      if (n <= 262145) {
        TrickleReader trickle(*frame);
        auto trickled = decode_all(c, trickle, 64);
        ASSERT_TRUE(trickled) << trickled.error().message();
        EXPECT_EQ(*trickled, data);
      }
    }
  }
}

TEST(Codec, GzipHeaderIsFixed) {
  auto frame = *gzip_member_encode(sample(100000));
  // Must stop the test on failure, because first(10) is undefined on a shorter span.
  ASSERT_GE(frame.size(), 18u);
  EXPECT_EQ(hex_lower(std::span(frame).first(10)), "1f8b08000000000000ff");
  // Level 9 shows up in the header as well: the ninth byte is 02 where the default level gives 00.
  auto best = *gzip_member_encode(sample(10), 9);
  EXPECT_EQ(hex_lower(std::span(best).first(10)), "1f8b08000000000002ff");
}

TEST(Codec, Lz4DescriptorFollowsTheFrameLength) {
  struct Row {
    std::size_t length;
    std::uint8_t bd;
  } rows[] = {{0, 0x40}, {60000, 0x40}, {65536, 0x40}, {65537, 0x50}, {100000, 0x50}, {262144, 0x50},
              {262145, 0x70}, {4u << 20, 0x70}};
  for (auto row : rows) {
    SCOPED_TRACE(row.length);
    auto engine = *lz4_frame_encode(sample(row.length));
    auto wire = *lz4_frame_encode(sample(row.length), {.checksums = false});
    // This byte depends on the checksum option and not on the length, while the next one depends
    // on the length and not on the option.
    EXPECT_EQ(engine[4], 0x74);
    EXPECT_EQ(wire[4], 0x60);
    EXPECT_EQ(engine[5], row.bd);
    EXPECT_EQ(wire[5], row.bd);
  }
  // A full 4 MiB frame is one block: header (7), one block word, its data, its
  // checksum, then the end mark and the content checksum.
  auto frame = *lz4_frame_encode(sample(4u << 20));
  std::uint32_t word;
  // memcpy avoids an unaligned read at offset 7. LZ4 stores the word little-endian, so the value
  // is right on a little-endian host.
  std::memcpy(&word, frame.data() + 7, 4);
  // The top bit is a flag and not part of the size, so it is masked off: 0x80400000 would mean
  // 0x400000 bytes, or 4 MiB.
  std::size_t block = word & 0x7fffffffu;
  // An assert, because the copy below uses block as an offset and would read outside the frame if
  // the layout were different.
  ASSERT_EQ(frame.size(), 7 + 4 + block + 4 + 4 + 4);
  std::memcpy(&word, frame.data() + 7 + 4 + block + 4, 4);
  EXPECT_EQ(word, 0u);
}

TEST(Codec, CutStreamsAreRefused) {
  Bytes data = sample(300000);
  for (Codec c : kCodecs) {
    for (bool lz4_sums : {true, false}) {
      if (c != Codec::Lz4 && !lz4_sums) continue;
      auto frame = *encode(c, data, lz4_sums);
      // The cuts fall in the header, the data and the trailer. With LZ4 checksums, losing 4 bytes
      // removes just the content checksum; without them it removes the end mark.
      for (std::size_t cut : {std::size_t(1), std::size_t(5), frame.size() / 2, frame.size() - 4, frame.size() - 1}) {
        SCOPED_TRACE(std::string(name_of(c)) + " cut at " + std::to_string(cut));
        Bytes part(frame.begin(), frame.begin() + cut);
        auto whole = decode_bytes(c, part);
        ASSERT_FALSE(whole);
        // A cut must be reported as UnexpectedEof, so that callers can tell it from damaged data.
        EXPECT_EQ(whole.error().kind(), ErrorKind::UnexpectedEof) << whole.error().message();
        TrickleReader trickle(part);
        EXPECT_FALSE(decode_all(c, trickle, 256));
      }
      // Two frames where the second is cut.
      Bytes two = frame;
      // The first frame is complete and decodes, yet the call must fail as a whole and not return
      // that frame's data as the result.
      two.insert(two.end(), frame.begin(), frame.end() - 1);
      EXPECT_FALSE(decode_bytes(c, two)) << name_of(c);
    }
  }
}

TEST(Codec, EmptyInputAndTrailingBytesAreRefused) {
  for (Codec c : kCodecs) {
    SCOPED_TRACE(name_of(c));
    auto none = decode_bytes(c, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::UnexpectedEof);
    auto frame = *encode(c, sample(1000));
    // Zero padding, a single byte and a longer run are all refused, although the frame before them
    // is whole.
    for (Bytes tail : {Bytes{0, 0, 0, 0}, Bytes{'x'}, Bytes(40, 0xAA)}) {
      Bytes with = frame;
      with.insert(with.end(), tail.begin(), tail.end());
      EXPECT_FALSE(decode_bytes(c, with)) << tail.size();
    }
  }
  Bytes lz4 = *lz4_frame_encode(sample(10));
  // After a complete frame the decoder expects another frame or the end of input, so these zeros
  // give the same message as a bad start.
  lz4.insert(lz4.end(), {0, 0, 0, 0});
  EXPECT_EQ(lz4_decode_bounded(lz4, 100).error().message(), "LZ4: not an LZ4 frame");
  // A skippable frame where an LZ4 frame should begin.
  Bytes skippable = from_hex("502a4d1804000000deadbeef");
  EXPECT_EQ(lz4_decode_bounded(skippable, 100).error().message(), "LZ4: not an LZ4 frame");
}

TEST(Codec, DamagedDataIsRefused) {
  Bytes data = sample(200000);
  for (Codec c : kCodecs) {
    SCOPED_TRACE(name_of(c));
    auto frame = *encode(c, data);
    // Flip a byte in the middle (inside the compressed data) and in the trailer.
    for (std::size_t at : {frame.size() / 2, frame.size() - 2}) {
      if (c == Codec::Zstd && at == frame.size() - 2) continue;  // no checksum in image frames
      Bytes bad = frame;
      // XOR with a nonzero value always changes the byte, so the frame really differs from the
      // good one.
      bad[at] ^= 0x5a;
      auto r = decode_bytes(c, bad);
      // A frame without a checksum can decode into wrong bytes, so success is accepted as long as
      // the original data does not come back.
      if (r) EXPECT_NE(*r, data) << at;
      else EXPECT_TRUE(r.error().kind() == ErrorKind::InvalidData || r.error().kind() == ErrorKind::UnexpectedEof);
    }
  }
}

TEST(Codec, OutputAboveTheBoundIsRefused) {
  Bytes data = sample(100000);
  for (Codec c : kCodecs) {
    SCOPED_TRACE(name_of(c));
    auto frame = *encode(c, data);
    // The bound is inclusive: 100000 bytes pass under a bound of 100000, while 99999 gives
    // InvalidData and not a shortened result.
    EXPECT_TRUE(decode_bytes(c, frame, data.size()));
    auto over = decode_bytes(c, frame, data.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData);
  }
  // read_up_to stops at its limit without reading further.
  auto frame = *zstd_frame_encode(data);
  auto d = *ZstdStreamDecoder::over_bytes(frame, kZstdWindowLogTransport);
  auto head = read_up_to(d, 1001);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 1001u);
}

TEST(Codec, ZstdWindowLimitDependsOnTheCaller) {
  // A single-segment frame of 17 MiB (window log 25 allows one) needs a 17 MiB window.
  Bytes data = sample(17u << 20);
  auto frame = *zstd_frame_encode(data, {.window_log = 25});
  // Window log 24 allows 16 MiB, less than the 17 MiB this frame needs. Window log 27 allows 128
  // MiB, so the same bytes decode below.
  auto small = zstd_decode_bounded(frame, data.size(), kZstdWindowLogTransport);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(small.error().message().find("zstd: "), std::string::npos);
  auto large = zstd_decode_bounded(frame, data.size(), kZstdWindowLogWholeImage);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(*large, data);
  // A frame written with window log 24 by a transport writer decodes under 24.
  auto wire = *zstd_frame_encode(data, {.level = 1, .window_log = 24});
  auto back = zstd_decode_bounded(wire, data.size(), kZstdWindowLogTransport);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
}

// The one-frame decoder takes exactly what the stream decoder would take from
// one frame, and refuses everything else without decoding it.
TEST(Codec, ZstdFrameDecoderTakesOneFrameWithinTheLimit) {
  Bytes data = sample(3u << 20);
  Bytes frame = *zstd_frame_encode(data, {.level = 3});
  auto decoder = ZstdFrameDecoder::create(kZstdWindowLogWholeImage);
  ASSERT_TRUE(decoder);
  Bytes out(data.size());
  // The second pass reuses the decoder and the buffer, so state left from the first call must not
  // affect the result.
  for (int again = 0; again < 2; ++again) {
    auto n = decoder->decode(frame, out);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, data.size());
    EXPECT_TRUE(out == data);
  }
  // One byte too few for the content, so decode has to fail rather than fill the buffer and report
  // success.
  Bytes short_out(data.size() - 1);
  auto too_small = decoder->decode(frame, short_out);
  ASSERT_FALSE(too_small);
  EXPECT_NE(too_small.error().message().find("zstd: "), std::string::npos);

  // One text covers two frames, a cut, trailing bytes, a leading skippable frame and too wide a
  // window, so the message alone does not tell them apart.
  const std::string refused = "zstd: not one frame within the window limit";
  Bytes two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  Bytes cut(frame.begin(), frame.end() - 1);
  Bytes trailing = frame;
  trailing.push_back(0);
  // A skippable frame (magic 0x184D2A50, 4 bytes of content) in front.
  Bytes skippable = from_hex("502a4d180400000001020304");
  skippable.insert(skippable.end(), frame.begin(), frame.end());
  for (const Bytes* bad : {&two, &cut, &trailing, &skippable}) {
    auto r = decoder->decode(*bad, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused);
  }
  // A 17 MiB single-segment frame needs a window of 17 MiB: refused under
  // window log 24 like the stream decoder refuses it, taken under 27.
  Bytes big = sample(17u << 20);
  Bytes wide = *zstd_frame_encode(big, {.window_log = 25});
  Bytes big_out(big.size());
  auto narrow = ZstdFrameDecoder::create(kZstdWindowLogTransport);
  ASSERT_TRUE(narrow);
  auto no = narrow->decode(wide, big_out);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(), refused);
  EXPECT_FALSE(zstd_decode_bounded(wide, big.size(), kZstdWindowLogTransport));
  // The same decoder has just refused four inputs, so this also shows that a refusal leaves it
  // usable.
  auto yes = decoder->decode(wide, big_out);
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_TRUE(big_out == big);

  // A 1 KiB window with one run-length block of 943,365 bytes: the block is
  // larger than the frame allows, which the stream decoder refuses.
  Bytes oversized_block = from_hex("28b52ffd00002b287304");
  // There is room for 1,048,576 bytes and window log 20 allows as much, so neither limit accounts
  // for the refusal of 943,365 bytes.
  Bytes run_out(1u << 20);
  EXPECT_FALSE(zstd_decode_bounded(oversized_block, run_out.size(), 20));
  EXPECT_FALSE(decoder->decode(oversized_block, run_out));
}

TEST(Codec, EncodingIsReproducible) {
  Bytes data = sample(1u << 20);
  // Holds only if nothing that varies between calls, such as the time, gets into a frame.
  for (Codec c : kCodecs) EXPECT_EQ(*encode(c, data), *encode(c, data)) << name_of(c);
}

// The standard tools as oracles: our frames decode with them, and their
// concatenated output decodes with ours.
struct Tool {
  Codec codec;
  std::vector<std::string> decompress;
  std::vector<std::string> compress;
};

// The first word of each command is also the name looked up by have_program. The tests append a
// file path to decompress and feed compress through standard input.
std::vector<Tool> tools() {
  return {{Codec::Gzip, {"gzip", "-d", "-c"}, {"gzip", "-c"}},
          {Codec::Zstd, {"zstd", "-q", "-d", "-c"}, {"zstd", "-q", "-c"}},
          {Codec::Lz4, {"lz4", "-q", "-d", "-c"}, {"lz4", "-q", "-c"}}};
}

TEST(CodecInterop, OurFramesDecodeWithTheStandardTools) {
  test::TempDir dir;
  for (const Tool& tool : tools()) {
    // GTEST_SKIP returns from the test, so the tools later in the list do not run either.
    if (!test::have_program(tool.decompress[0])) GTEST_SKIP() << tool.decompress[0] << " not installed";
    for (bool lz4_sums : {true, false}) {
      if (tool.codec != Codec::Lz4 && !lz4_sums) continue;
      SCOPED_TRACE(std::string(name_of(tool.codec)) + (lz4_sums ? "" : " wire"));
      // Two frames, one full 4 MiB and one short, back to back as in an image.
      Bytes a = sample(4u << 20, 1), b = sample(123457, 2);
      Bytes file = *encode(tool.codec, a, lz4_sums);
      // For LZ4 the two frames carry different block descriptors, 0x70 for 4 MiB and 0x50 for
      // 123457 bytes, so the tool has to read each header afresh.
      Bytes fb = *encode(tool.codec, b, lz4_sums);
      file.insert(file.end(), fb.begin(), fb.end());
      auto path = dir / (std::string("ours.") + name_of(tool.codec));
      test::write_file(path, to_string(file));
      auto argv = tool.decompress;
      argv.push_back(path.string());
      auto out = test::run_ok(argv);
      ASSERT_TRUE(out);
      Bytes both = a;
      both.insert(both.end(), b.begin(), b.end());
      EXPECT_TRUE(*out == to_string(both));
    }
  }
}

TEST(CodecInterop, ConcatenatedToolOutputDecodesWithOurs) {
  test::TempDir dir;
  for (const Tool& tool : tools()) {
    if (!test::have_program(tool.compress[0])) GTEST_SKIP() << tool.compress[0] << " not installed";
    SCOPED_TRACE(name_of(tool.codec));
    Bytes stream, expected;
    for (int i = 0; i < 3; ++i) {
      // The parts have 100000, 877777 and 1655554 bytes and a seed each, so a lost, repeated or
      // swapped frame changes the result.
      Bytes part = sample(100000 + i * 777777, 10 + i);
      auto out = test::run_ok(tool.compress, to_string(part));
      ASSERT_TRUE(out);
      stream.insert(stream.end(), out->begin(), out->end());
      expected.insert(expected.end(), part.begin(), part.end());
    }
    auto back = decode_bytes(tool.codec, stream);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing digests keeps a failure message to two short strings instead of megabytes of
    // bytes.
    EXPECT_EQ(sha256_digest_hex(sha256(*back)), sha256_digest_hex(sha256(expected)));
    TrickleReader trickle(stream);
    auto trickled = decode_all(tool.codec, trickle, 333);
    ASSERT_TRUE(trickled) << trickled.error().message();
    EXPECT_TRUE(*trickled == expected);
    // Cut anywhere in the last frame: refused.
    Bytes cut(stream.begin(), stream.end() - 3);
    EXPECT_FALSE(decode_bytes(tool.codec, cut));
  }
}

}  // namespace
}  // namespace morva
