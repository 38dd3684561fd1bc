// labels: unit
#include "imaging/format/stored_stream_decode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds repeatable data that compresses but isn't constant. In each 64-byte group the first 40
// bytes are letters chosen by position, and the last 24 repeat the four bytes of a generator word
// that changes once per group. The letters ignore the seed, so two seeds differ only in those 24
// bytes. With one seed, a shorter sample is a prefix of a longer one.
Bytes sample(std::size_t n, unsigned seed = 3) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 == 0) x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>((i % 64 < 40) ? 'a' + (i % 26) : (x >> ((i % 4) * 8)));
  }
  return out;
}

Bytes random_block(std::size_t n, unsigned seed) {
  auto s = test::random_bytes(n, seed);
  return Bytes(s.begin(), s.end());
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Owns one descriptor. Declaring the move constructor removes copying, and a moved-from object
// holds -1, so a descriptor is closed once even when a helper returns it by value.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Opens the file afresh after writing it, so the descriptor handed back starts at offset 0.
Fd write_and_open(const std::filesystem::path& path, const Bytes& bytes) {
  test::write_file(path, std::string(bytes.begin(), bytes.end()));
  return Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// O_TRUNC matters because decode_file reuses the name "out" within one directory: a short result
// must not keep the end of a longer one before it.
Fd create_output(const std::filesystem::path& path) { return Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); }

struct Decoded {
  Result<std::uint64_t> count;
  Bytes output;
  std::uint64_t stored_read;
};

// Runs one whole decode from file to file and reads the output back whether or not it succeeded,
// so a test can check how much was written before an error. An empty limit leaves the output size
// uncapped.
Decoded decode_file(const test::TempDir& dir, const Bytes& stored, ImageFormat codec, DecodeHooks hooks = {},
                    std::optional<std::uint64_t> limit = {}, std::size_t block = 1 << 20) {
  auto in = write_and_open(dir / "stored", stored);
  auto out = create_output(dir / "out");
  std::atomic<std::uint64_t> counter{0};
  // The sink gets the bare descriptor number, so out has to stay alive until decoding ends.
  DecodeSink sink{limit, Sha256(), out.fd, 0};
  auto count = stored_image_decode(in.fd, codec, counter, sink, block, hooks);
  auto text = test::read_file(dir / "out");
  return {std::move(count), Bytes(text.begin(), text.end()), counter.load()};
}

TEST(StoredStreamDecode, HeaderCheck) {
  test::TempDir dir;
  const Bytes zst = *zstd_frame_encode(sample(1000));
  const Bytes gz = *gzip_member_encode(sample(1000));
  const Bytes lz = *lz4_frame_encode(sample(1000));
  // A skippable frame: magic 0x184D2A50 in little-endian order, length 4, then four payload bytes.
  // A valid Zstandard frame follows it, so the refusal expected below is due to the leading frame
  // alone.
  Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  append(skippable, zst);
  // The rows pair a file name with its content. A compressed extension, in upper or lower case,
  // must agree with the stream's magic, while other names take their format from the content:
  // "image.dd" holding gzip is accepted as gzip. One byte 0x1f is too little to identify gzip and
  // counts as raw.
  struct Row {
    const char* name;
    Bytes bytes;
    std::optional<ImageFormat> format;  // nothing: refused
    const char* message;
  } rows[] = {
      {"short.img", {0x1f, 0x8b, 0x08}, ImageFormat::Gzip, ""},
      {"one.img", {0x1f}, ImageFormat::Raw, ""},
      {"empty.dd", {}, ImageFormat::Raw, ""},
      {"image.dd.zst", zst, ImageFormat::Zstandard, ""},
      {"image.dd.ZSTD", zst, ImageFormat::Zstandard, ""},
      {"image.dd.lz4", lz, ImageFormat::Lz4, ""},
      {"image.dd", gz, ImageFormat::Gzip, ""},
      {"plain.img", sample(100), ImageFormat::Raw, ""},
      {"skip.dd.zst", skippable, std::nullopt, "legacy and skippable LZ4 frames are not supported"},
      {"legacy.img", {0x02, 0x21, 0x4c, 0x18, 0, 0}, std::nullopt, "legacy and skippable LZ4 frames are not supported"},
      {"image.dd.gz", zst, std::nullopt, "compressed image extension does not match its stream header"},
      {"image.dd.Gz", sample(100), std::nullopt, "compressed image extension does not match its stream header"},
      {"empty.dd.lz4", {}, std::nullopt, "compressed image extension does not match its stream header"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = write_and_open(dir / row.name, row.bytes);
    auto r = image_stream_header_check(in.fd, dir / row.name);
    if (row.format) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *row.format);
      // The check leaves the offset just past the bytes it looked at, at most four: 3 for
      // short.img, 0 for empty.dd and 4 for the longer files.
      EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(std::min<std::size_t>(4, row.bytes.size())));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.message);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// Streams written by the standard tools, one row per tool: a row whose tool is
// missing is skipped on its own.
struct ForeignStream {
  const char* what;
  ImageFormat codec;
  // The first element is the program to look up and also becomes the test name suffix, so it must
  // be unique among the rows and valid in a GoogleTest name.
  std::vector<std::string> argv;
  // Number of separately encoded pieces joined into one stored stream.
  int parts;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of a dump of the
// struct's bytes.
void PrintTo(const ForeignStream& row, std::ostream* out) { *out << row.what; }

class ForeignStreams : public ::testing::TestWithParam<ForeignStream> {};

TEST_P(ForeignStreams, DecodeExactly) {
  test::TempDir dir;
  const ForeignStream& c = GetParam();
  if (!test::have_program(c.argv[0])) GTEST_SKIP() << c.argv[0] << " not installed";
  SCOPED_TRACE(c.what);
  Bytes stored, expected;
  for (int i = 0; i < c.parts; ++i) {
    // Size and seed both depend on i, so a dropped, repeated or swapped piece changes the result.
    // The 1,000 gzip members hold 3000 to 3999 bytes each; the three-piece rows hold 1500000,
    // 1500100 and 1500200.
    Bytes part = sample(c.parts > 10 ? 3000 + i : 1500000 + 100 * i, i + 1);
    // lz4 records the content size only for a named input file.
    std::string input = std::string(part.begin(), part.end());
    std::vector<std::string> argv = c.argv;
    std::string encoded;
    if (c.codec == ImageFormat::Lz4) {
      auto src = dir / ("part" + std::to_string(i));
      test::write_file(src, input);
      argv.push_back(src.string());
      encoded = *test::run_ok(argv);
      // Byte 4 follows the four magic bytes and holds the frame flags: bit 3 announces a content
      // size and bit 4 block checksums. Asserting both proves that the tool really wrote the
      // optional fields this row is meant to exercise.
      ASSERT_EQ(encoded[4] & 0x08, 0x08) << "content size flag";
      ASSERT_EQ(encoded[4] & 0x10, 0x10) << "block checksum flag";
    } else {
      encoded = *test::run_ok(argv, input);
    }
    append(stored, Bytes(encoded.begin(), encoded.end()));
    append(expected, part);
  }
  // The limit equals the exact decoded length, so one surplus byte would fail the decode.
  auto d = decode_file(dir, stored, c.codec, {}, expected.size(), 65536);
  ASSERT_TRUE(d.count) << d.count.error().message();
  EXPECT_EQ(*d.count, expected.size());
  EXPECT_TRUE(d.output == expected);
  // Every stored byte must be counted, which shows that decoding went on through all joined pieces
  // and did not end after the first.
  EXPECT_EQ(d.stored_read, stored.size());
}

INSTANTIATE_TEST_SUITE_P(
    StoredStreamDecode, ForeignStreams,
    ::testing::Values(ForeignStream{"three zstd -c outputs", ImageFormat::Zstandard, {"zstd", "-q", "-c"}, 3},
                      ForeignStream{"1,000 gzip -c members", ImageFormat::Gzip, {"gzip", "-c"}, 1000},
                      ForeignStream{"lz4 --content-size -BX frames", ImageFormat::Lz4,
                                    {"lz4", "-q", "-c", "--content-size", "-BX"}, 3}),
    [](const ::testing::TestParamInfo<ForeignStream>& row) { return row.param.argv[0]; });

TEST(StoredStreamDecode, RawCopyCountsStoredBytes) {
  test::TempDir dir;
  // Not a multiple of the 1 MiB block: two full blocks leave a last piece of 902,849 bytes.
  Bytes data = sample(3'000'001);
  auto d = decode_file(dir, data, ImageFormat::Raw, {}, {}, 1 << 20);
  ASSERT_TRUE(d.count);
  EXPECT_TRUE(d.output == data);
  EXPECT_EQ(d.stored_read, data.size());
}

TEST(StoredStreamDecode, StrictLz4Stream) {
  test::TempDir dir;
  Bytes f1 = *lz4_frame_encode(sample(100000, 1));
  Bytes f2 = *lz4_frame_encode(sample(5000, 2));
  Bytes two = f1;
  append(two, f2);
  Bytes expected = sample(100000, 1);
  append(expected, sample(5000, 2));

  // A 64 KiB block of incompressible bytes is stored as is: block word 0x80010000.
  Bytes block64 = *lz4_frame_encode(random_block(65536, 9));
  std::uint32_t word;
  // Offset 7 is the first block word when the header is only magic (4), flags, block descriptor
  // and header checksum (1 each). A content size field would move it by 8. The high bit marks an
  // uncompressed block and the rest is its length, 0x10000 = 65536. The comparison expects a
  // little-endian host.
  std::memcpy(&word, block64.data() + 7, 4);
  ASSERT_EQ(word, 0x80010000u);
  Bytes block64_plus = block64;
  // Length 65537, one byte above the declared maximum. Only the length word changes, and the
  // header checksum doesn't cover it, so the header stays valid.
  word = 0x80010001u;
  std::memcpy(block64_plus.data() + 7, &word, 4);
  Bytes empty_block = f2;
  // Uncompressed flag with length zero. This differs from the all-zero word, which is the regular
  // end mark of a frame.
  word = 0x80000000u;
  std::memcpy(empty_block.data() + 7, &word, 4);

  // Takes base by value, so the frames shared by several rows stay unchanged.
  auto with = [&](Bytes base, Bytes tail) {
    append(base, tail);
    return base;
  };
  Bytes bad_flg = f2, bad_bd = f2, small_bd = f2, legacy = f2;
  bad_flg[4] = 0xB4;   // version 10
  bad_bd[5] = 0x41;    // reserved bit
  // The code sits in bits 4 to 6, where the LZ4 frame format defines 4 (64 KiB) to 7 (4 MiB). The
  // header checksum is not recomputed, yet the expected message names the block size.
  small_bd[5] = 0x30;  // block maximum code 3
  legacy[0] = 0x02, legacy[1] = 0x21, legacy[2] = 0x4c, legacy[3] = 0x18;

  // What follows the last frame decides the error kind: four bytes form a complete but wrong magic
  // and give InvalidInput, while a single byte is an unfinished magic and gives UnexpectedEof.
  struct Row {
    const char* what;
    Bytes stored;
    ErrorKind kind;
    const char* message;
    std::size_t decoded_before;  // bytes that reach the output before the failure
  } rows[] = {
      {"four zero bytes after the last frame", with(two, {0, 0, 0, 0}), ErrorKind::InvalidInput,
       "unsupported LZ4 frame, legacy frame, or trailing data", expected.size()},
      {"one stray byte", with(two, {0x04}), ErrorKind::UnexpectedEof, "truncated LZ4 frame", expected.size()},
      {"cut inside the last frame", Bytes(two.begin(), two.end() - 3), ErrorKind::UnexpectedEof, "truncated LZ4 frame",
       100000},
      {"block above 64 KiB", block64_plus, ErrorKind::InvalidInput, "LZ4 block exceeds declared maximum size", 0},
      {"empty block", empty_block, ErrorKind::InvalidInput, "empty LZ4 data blocks are not supported", 0},
      {"descriptor version", bad_flg, ErrorKind::InvalidInput, "invalid LZ4 frame descriptor", 0},
      {"descriptor reserved bit", bad_bd, ErrorKind::InvalidInput, "invalid LZ4 frame descriptor", 0},
      {"block maximum code 3", small_bd, ErrorKind::InvalidInput, "invalid LZ4 block size descriptor", 0},
      {"legacy frame", legacy, ErrorKind::InvalidInput, "unsupported LZ4 frame, legacy frame, or trailing data", 0},
      {"empty file", Bytes{}, ErrorKind::InvalidInput, "LZ4 stream contains no complete frame", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto d = decode_file(dir, row.stored, ImageFormat::Lz4, {}, {}, 4096);
    ASSERT_FALSE(d.count);
    EXPECT_EQ(d.count.error().message(), row.message);
    EXPECT_EQ(d.count.error().kind(), row.kind);
    // Output from earlier frames stays in the file after a failure, so its presence says nothing
    // about success. In the cut row the first frame's 100000 bytes arrive but none of the second's
    // 5000, although only its last three bytes are missing. With trailing bytes, all 105000 arrive
    // before the refusal.
    EXPECT_EQ(d.output.size(), row.decoded_before);
    EXPECT_TRUE(std::equal(d.output.begin(), d.output.end(), expected.begin()) || row.decoded_before == 0);
  }

  // What passes: a 64 KiB block under a 64 KiB maximum, frames without any
  // checksum, with checksums, and with a damaged content checksum refused by the decoder.
  auto ok = decode_file(dir, block64, ImageFormat::Lz4);
  ASSERT_TRUE(ok.count) << ok.count.error().message();
  EXPECT_EQ(ok.output.size(), 65536u);
  Bytes wire = *lz4_frame_encode(sample(300000), {.checksums = false});
  auto w = decode_file(dir, wire, ImageFormat::Lz4);
  ASSERT_TRUE(w.count);
  EXPECT_TRUE(w.output == sample(300000));
  Bytes bad_sum = f1;
  // Flips the last byte of the frame only, leaving its structure intact. The kind is therefore
  // InvalidData and not the InvalidInput given for malformed frames.
  bad_sum[bad_sum.size() - 1] ^= 0xff;
  auto b = decode_file(dir, bad_sum, ImageFormat::Lz4);
  ASSERT_FALSE(b.count);
  EXPECT_EQ(b.count.error().kind(), ErrorKind::InvalidData);
}

TEST(StoredStreamDecode, Lz4InputThatGrowsIsRefused) {
  test::TempDir dir;
  Bytes frame = *lz4_frame_encode(sample(200000));
  auto in = write_and_open(dir / "stored", frame);
  std::atomic<std::uint64_t> counter{0};
  auto stream = Lz4StoredStream::open(in.fd, &counter, {});
  ASSERT_TRUE(stream);
  Bytes buf(200000);
  std::size_t have = 0;
  // A read may return fewer bytes than asked for. The loop stops as soon as the content is
  // complete, before any call has reported the end of the stream, so the next read is the one that
  // has to notice the growth.
  while (have < buf.size()) {
    auto n = stream->read(std::span(buf).subspan(have));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    have += *n;
  }
  {
    // Appends through a second descriptor, which leaves the offset of in.fd alone. The added bytes
    // are a complete valid frame, so only the changed length can cause the refusal.
    int w = open((dir / "stored").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(w, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    close(w);
  }
  auto end = stream->read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "LZ4 input length changed while it was being decoded");
  EXPECT_EQ(end.error().kind(), ErrorKind::InvalidData);
}

TEST(StoredStreamDecode, SinkLimitAndDigest) {
  test::TempDir dir;
  Bytes data = sample(1'000'000);
  Bytes stored = *zstd_frame_encode(data);
  // The limit is inclusive: 1,000,000 decoded bytes pass a limit of 1,000,000 and fail one of
  // 999,999.
  auto exact = decode_file(dir, stored, ImageFormat::Zstandard, {}, data.size());
  ASSERT_TRUE(exact.count);
  auto over = decode_file(dir, stored, ImageFormat::Zstandard, {}, data.size() - 1);
  ASSERT_FALSE(over.count);
  EXPECT_EQ(over.count.error().message(), "decoded output exceeds image metadata original_size");
  EXPECT_EQ(over.count.error().kind(), ErrorKind::InvalidData);

  auto in = write_and_open(dir / "s", stored);
  auto out = create_output(dir / "o");
  std::atomic<std::uint64_t> counter{0};
  // Built by hand because decode_file does not return its sink, and the digest can only be
  // finished from the sink after decoding.
  DecodeSink sink{{}, Sha256(), out.fd, 0};
  ASSERT_TRUE(stored_image_decode(in.fd, ImageFormat::Zstandard, counter, sink, 4096, {}));
  auto fin = sha256_finish_hex_optional(sink);
  EXPECT_EQ(fin.written, data.size());
  EXPECT_EQ(fin.sha256, sha256_digest_hex(sha256(data)));
  // Without a hash object in the sink, the finished result carries no digest at all.
  DecodeSink no_digest{{}, std::nullopt, out.fd, 5};
  EXPECT_FALSE(sha256_finish_hex_optional(no_digest).sha256);
}

TEST(StoredStreamDecode, CutCompressedStreamsAreRefusedBeforeTheirEnd) {
  test::TempDir dir;
  Bytes data = sample(2'000'000);
  struct Row {
    ImageFormat codec;
    Bytes stored;
  } rows[] = {{ImageFormat::Gzip, *gzip_member_encode(data)}, {ImageFormat::Zstandard, *zstd_frame_encode(data)}};
  for (auto& row : rows) {
    // The cuts at 1 and 8 fall inside gzip's ten-byte fixed header, the half lands in the middle
    // of the stream, and the last one drops a single final byte. Each must be reported as a
    // premature end, even when nearly all data could be decoded.
    for (std::size_t cut : {std::size_t(1), std::size_t(8), row.stored.size() / 2, row.stored.size() - 1}) {
      SCOPED_TRACE(std::to_string(int(row.codec)) + " cut " + std::to_string(cut));
      auto d = decode_file(dir, Bytes(row.stored.begin(), row.stored.begin() + cut), row.codec);
      ASSERT_FALSE(d.count);
      EXPECT_EQ(d.count.error().kind(), ErrorKind::UnexpectedEof) << d.count.error().message();
    }
  }
}

TEST(StoredStreamDecode, CancelStopsBeforeTheNextRead) {
  test::TempDir dir;
  Bytes data = sample(8u << 20);
  Bytes stored = *zstd_frame_encode(data);
  int asked = 0, reports = 0;
  DecodeHooks hooks;
  // Answers no three times and yes on the fourth call. The 8 MiB of data exceed three 1 MiB
  // blocks, so the stop comes before the stream is finished.
  hooks.stop = [&] { return ++asked > 3; };
  hooks.progress = [&](std::uint64_t, std::uint64_t, bool) { ++reports; };
  auto d = decode_file(dir, stored, ImageFormat::Zstandard, hooks, {}, 1 << 20);
  ASSERT_FALSE(d.count);
  EXPECT_TRUE(is_operation_cancelled(d.count.error()));
  EXPECT_EQ(d.count.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(asked, 4);                     // three reads, then the stop
  EXPECT_EQ(reports, 4);                   // the first report and one per read
  EXPECT_GT(d.output.size(), 0u);
  // Three reads of at most 1 MiB each bound the output. What was written before the stop remains
  // in the file.
  EXPECT_LE(d.output.size(), 3u << 20);
}

// A reader that fails with an interrupted system call (EINTR) on every third
// call and otherwise serves its bytes.
class FlakyReader final : public ByteReader {
 public:
  explicit FlakyReader(std::span<const std::uint8_t> b) : bytes_(b) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // The counter starts at 0, so calls 1, 4, 7 and so on fail, the very first included. A failed
    // call leaves pos_ alone, so repeating it yields the bytes that were due and nothing is lost.
    if (calls_++ % 3 == 0) {
      // Scribble over the buffer first: a repeated read must not reuse a
      // buffer whose bytes are still being hashed.
      std::memset(out.data(), 0xEE, out.size());
      return fail_errno(EINTR, "interrupted system call");
    }
    // Once all bytes are served n is 0, which signals the end of the stream.
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Borrowed, so the encoded bytes must outlive the reader.
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int calls_ = 0;
};

TEST(StoredStreamDecode, InterruptedReadsAreRepeatedAndStopsAreNot) {
  test::TempDir dir;
  Bytes data = sample(300000);
  Bytes stored = *gzip_member_encode(data);
  FlakyReader flaky(stored);
  auto decoder = *GzipStreamDecoder::over_reader(flaky, 32 * 1024);
  auto out = create_output(dir / "o");
  std::atomic<std::uint64_t> counter{0};
  // No digest here: this part covers repeated reads on their own, with the limit set to the exact
  // decoded size.
  DecodeSink sink{data.size(), std::nullopt, out.fd, 0};
  auto r = stored_image_decode_gzip(decoder, counter, sink, 65536, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, data.size());

  // The same with the decoded digest kept (hashed beside the decoding for
  // blocks of 256 KiB and more) and a raw source failing now and then.
  Bytes big = sample(5'000'000);
  // One size below the 256 KiB threshold, one exactly on it and one above, so both ways of hashing
  // are run.
  for (std::size_t block : {std::size_t(4096), std::size_t(256 * 1024), std::size_t(1 << 20)}) {
    SCOPED_TRACE(block);
    auto out2 = create_output(dir / "o2");
    DecodeSink hashed{big.size(), Sha256(), out2.fd, 0};
    std::atomic<std::uint64_t> c{0};
    auto zs = *zstd_frame_encode(big);
    FlakyReader flaky_zstd(zs);
    auto zdec = *ZstdStreamDecoder::over_reader(flaky_zstd, kZstdWindowLogWholeImage, 100000);
    auto n = stored_image_decode_zstd(zdec, c, hashed, block, {});
    ASSERT_TRUE(n) << n.error().message();
    // Digest and file are compared separately, since a buffer reused too early could spoil the
    // hash while the written bytes are still right.
    EXPECT_EQ(sha256_finish_hex_optional(hashed).sha256, sha256_digest_hex(sha256(big)));
    EXPECT_TRUE(test::read_file(dir / "o2") == std::string(big.begin(), big.end()));
  }
}

TEST(StoredStreamDecode, ValidationKeepsHeadAndTail) {
  test::TempDir dir;
  for (std::size_t size : {std::size_t(10u << 20), std::size_t(100u << 20)}) {
    SCOPED_TRACE(size);
    Bytes data = sample(size, static_cast<unsigned>(size >> 20));
    // Puts the offset into the first eight bytes of each 4096-byte page, so a head or tail taken
    // from the wrong place can't match by chance. Both sizes are multiples of 4096, which keeps
    // the last copy in range.
    for (std::size_t i = 0; i < size; i += 4096) std::memcpy(data.data() + i, &i, sizeof i);  // every page distinct
    Bytes stored;
    // One frame per 4 MiB: 10 MiB gives three frames (4, 4 and 2 MiB) and 100 MiB gives 25, so
    // validation has to cross frame borders.
    for (std::size_t off = 0; off < size; off += 4u << 20) {
      std::size_t len = std::min<std::size_t>(4u << 20, size - off);
      append(stored, *zstd_frame_encode(std::span(data).subspan(off, len)));
    }
    auto in = write_and_open(dir / "stored", stored);
    // The capacity equals the decoded size exactly, which must still be accepted.
    ValidationSink sink(size);
    std::uint64_t last_done = 0;
    bool finished = false;
    DecodeHooks hooks;
    // Progress counts stored bytes, not decoded ones. It may never pass the stored size, and the
    // last report must reach it with the finished flag set.
    hooks.progress = [&](std::uint64_t done, std::uint64_t, bool f) {
      EXPECT_LE(done, stored.size());
      last_done = done;
      finished = f;
    };
    auto r = stored_image_validate_decode(in.fd, stored.size(), ImageFormat::Zstandard, 1 << 20, sink, hooks);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->decoded, size);
    EXPECT_EQ(r->stored_read, stored.size());
    EXPECT_EQ(r->decoded_sha256, sha256_digest_hex(sha256(data)));
    EXPECT_TRUE(finished);
    EXPECT_EQ(last_done, stored.size());
    // The sink keeps at most this much at either end; an image smaller than that would be held
    // whole in both head and tail.
    const std::size_t keep = std::min(size, kValidationKeepBytes);
    ASSERT_EQ(sink.head().size(), keep);
    EXPECT_TRUE(std::equal(sink.head().begin(), sink.head().end(), data.begin()));
    auto tail = sink.tail();
    ASSERT_EQ(tail.size(), keep);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.end() - static_cast<std::ptrdiff_t>(keep)));
  }
  // Over capacity.
  Bytes data = sample(100000);
  auto in = write_and_open(dir / "raw", data);
  // One byte less than the 100,000 to come. Unlike the limit of DecodeSink, which gives
  // InvalidData, this overflow is reported as InvalidInput.
  ValidationSink small(99999);
  auto r = stored_image_validate_decode(in.fd, data.size(), ImageFormat::Raw, 4096, small, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decoded image exceeds destination capacity or declared original_size");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

TEST(StoredStreamDecode, ValidationTailAcrossWriteSizes) {
  // Writes smaller and larger than what the tail keeps, wrapping the ring.
  ValidationSink sink(UINT64_MAX);
  Sha256 digest;
  std::atomic<std::uint64_t> decoded{0};
  Bytes all;
  // The first two writes total four bytes more than the tail keeps, so the second already pushes
  // out the oldest data. The fourth is larger than the whole tail by itself, and the last is an
  // ordinary write after such large ones.
  for (std::size_t n : {std::size_t(7), std::size_t(kValidationKeepBytes - 3), std::size_t(10),
                        std::size_t(kValidationKeepBytes + 5), std::size_t(1 << 20), std::size_t(12345)}) {
    Bytes part = random_block(n, static_cast<unsigned>(n));
    ASSERT_TRUE(sink.write(part, digest, decoded));
    append(all, part);
    // Read after each write and not just at the end, so a wrong wrap shows at the write that
    // caused it, and reading the tail must not disturb later writes.
    auto tail = sink.tail();
    const std::size_t keep = std::min(all.size(), kValidationKeepBytes);
    ASSERT_EQ(tail.size(), keep);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(keep)));
  }
  // Both counters cover everything written, including bytes the tail has since dropped.
  EXPECT_EQ(decoded.load(), all.size());
  EXPECT_EQ(sink.written(), all.size());
}

}  // namespace
}  // namespace morva::imaging
