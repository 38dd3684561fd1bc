// labels: unit
#include "imaging/capture_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

// Drives capture_compressed, capture_raw and CaptureStream over in-memory sources and mostly
// compares threaded runs with the one-thread run of the same input. run_capture and run_raw wrap
// the source in a HashingReader and the sink in a HashingWriter, so a run yields the stored bytes,
// both digests and the progress samples in one struct. Other sources and sinks fail at a set
// offset or return short reads. Digests are finished only after the capture returns, and the
// sink's bytes are moved out last.
constexpr std::uint64_t kMiB4 = 4'194'304;

// Compressible and incompressible stretches, so every codec has work to do.
std::vector<std::uint8_t> mixed_bytes(std::size_t n, unsigned seed = 7) {
  std::vector<std::uint8_t> out(n);
  // The noise is at most 1 MiB long and is repeated with i % noise.size(). For n = 0 it is empty,
  // but then the loop does not run and the modulo by zero is never reached.
  const std::string noise = test::random_bytes(std::min<std::size_t>(n, 1 << 20), seed);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t block = i / 65536;
    // Block 0 is noise, block 1 text, block 2 zeros, then noise again from byte 196,608. The
    // modulo 18 stays within the text and leaves out its closing null.
    out[i] = block % 3 == 0 ? static_cast<std::uint8_t>(noise[i % noise.size()])
             : block % 3 == 1 ? static_cast<std::uint8_t>("morva clone image "[i % 18])
                              : 0;
  }
  return out;
}

// What one compressed capture leaves behind. Digests and bytes are filled in on failure too, so
// tests can compare how far two failed runs got. A sample is bytes done, total and bytes stored.
struct Captured {
  Result<CaptureOutcome> outcome;
  std::vector<std::uint8_t> stored;
  std::string source_sha;
  std::string stored_sha;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> samples;
};

// A sink that fails once `fail_after` bytes were accepted.
class LimitedWriter final : public ByteWriter {
 public:
  explicit LimitedWriter(std::uint64_t fail_after) : fail_after_(fail_after) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    // A write that would cross the limit is refused whole, and one that ends exactly on it is
    // accepted. Refused bytes never reach inner_, so its size stays the count of accepted bytes.
    if (inner_.bytes().size() + bytes.size() > fail_after_) return fail(ErrorKind::Other, "no space left on device");
    return inner_.write(bytes);
  }
  std::vector<std::uint8_t>& bytes() { return inner_.bytes(); }

 private:
  std::uint64_t fail_after_;
  VectorWriter inner_;
};

// A source that fails when a read would reach `fail_at`.
class FailingReader final : public ByteReader {
 public:
  FailingReader(std::span<const std::uint8_t> bytes, std::uint64_t fail_at) : inner_(bytes), fail_at_(fail_at) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Judged by the bytes asked for, not those the source still has: with fail_at 12,582,917 a
    // read ending there passes, and one asking for a byte more fails before inner_ is touched.
    if (pos_ + out.size() > fail_at_) return fail(ErrorKind::Other, "device read failed at " + std::to_string(fail_at_));
    auto got = inner_.read(out);
    // Advances by what was delivered; counting the request instead would bring the failure forward
    // after a short read.
    if (got) pos_ += *got;
    return got;
  }

 private:
  MemoryReader inner_;
  std::uint64_t fail_at_;
  std::uint64_t pos_ = 0;
};

// declared is separate from the source so that tests can announce a wrong size. The empty default
// stop check lets the capture run to its end.
Captured run_capture(ByteReader& source, std::uint64_t declared, ImageFormat codec, unsigned threads,
                     std::uint64_t write_fail_after = ~0ull, CaptureStopCheck stop = {}) {
  Captured c;
  HashingReader reader(source);
  LimitedWriter sink(write_fail_after);
  std::atomic<std::uint64_t> stored{0};
  HashingWriter writer(sink, stored);
  // The progress callback appends to a plain vector without a lock, so this relies on the calls
  // not overlapping, even with several threads.
  c.outcome = capture_compressed(
      reader, declared, writer, codec, stop,
      [&](std::uint64_t done, std::uint64_t total, std::uint64_t s) { c.samples.emplace_back(done, total, s); },
      CaptureSettings{threads});
  c.source_sha = reader.finish();
  c.stored_sha = *hashing_file_finish(writer);
  c.stored = std::move(sink.bytes());
  // Holds for failed runs as well: a write the sink refused must not be counted as stored.
  EXPECT_EQ(stored.load(), c.stored.size());
  return c;
}

Captured capture_bytes(const std::vector<std::uint8_t>& data, ImageFormat codec, unsigned threads) {
  MemoryReader source(data);
  return run_capture(source, data.size(), codec, threads);
}

std::string decode_with_tool(ImageFormat codec, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> argv;
  switch (codec) {
    case ImageFormat::Gzip: argv = {"gzip", "-dc"}; break;
    case ImageFormat::Zstandard: argv = {"zstd", "-dc"}; break;
    case ImageFormat::Lz4: argv = {"lz4", "-dc"}; break;
    case ImageFormat::Raw: return {};
  }
  // The bytes go in through standard input, so a slice of a capture needs no file of its own.
  auto r = test::run_child(argv, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

void expect_frame_header(ImageFormat codec, std::span<const std::uint8_t> frame, std::uint32_t len) {
  ASSERT_GE(frame.size(), 6u);
  switch (codec) {
    case ImageFormat::Gzip: {
      const std::vector<std::uint8_t> header{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
      ASSERT_GE(frame.size(), header.size());
      EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin()));
      break;
    }
    case ImageFormat::Zstandard:
      EXPECT_EQ(frame[0], 0x28);
      EXPECT_EQ(frame[3], 0xfd);
      EXPECT_EQ(frame[4] & 0x04, 0) << "no content checksum";
      break;
    case ImageFormat::Lz4: {
      EXPECT_EQ(frame[0], 0x04);
      EXPECT_EQ(frame[3], 0x18);
      // 0x74 is binary 0111 0100: version 01, independent blocks, a checksum per block, no content
      // size, and a content checksum.
      EXPECT_EQ(frame[4], 0x74);
      // The smallest block maximum that holds the frame, except that 1 MiB, code 0x60, is not
      // used: 262,144 bytes give 0x50 for 256 KiB, and 262,145 jump to 0x70 for 4 MiB.
      const std::uint8_t bd = len <= 65536 ? 0x40 : len <= 262144 ? 0x50 : 0x70;
      EXPECT_EQ(frame[5], bd) << len;
      break;
    }
    case ImageFormat::Raw: break;
  }
}

TEST(CapturePipeline, FramesTileDecodeWithTheStandardToolsAndMatchTheOneThreadPath) {
  const std::vector<std::uint64_t> sizes = {0, 1, kMiB4 - 1, kMiB4, kMiB4 + 1, 3 * kMiB4};
  const auto data = mixed_bytes(3 * kMiB4 + 1);
  for (ImageFormat codec : {ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
    for (std::uint64_t size : sizes) {
      SCOPED_TRACE(std::string(image_format_word(codec)) + " " + std::to_string(size));
      const std::vector<std::uint8_t> source(data.begin(), data.begin() + size);
      Captured one = capture_bytes(source, codec, 1);
      ASSERT_TRUE(one.outcome) << one.outcome.error().message();
      Captured many = capture_bytes(source, codec, 4);
      ASSERT_TRUE(many.outcome) << many.outcome.error().message();

      // The pipeline writes what the reference path writes.
      EXPECT_EQ(many.stored, one.stored);
      EXPECT_EQ(many.outcome->entries, one.outcome->entries);
      // Equal samples mean that the threaded path reports progress in the same order and with the
      // same stored counts, not just the same final result.
      EXPECT_EQ(many.samples, one.samples);
      EXPECT_EQ(many.stored_sha, one.stored_sha);
      EXPECT_EQ(many.source_sha, one.source_sha);

      EXPECT_EQ(one.source_sha, sha256_digest_hex(sha256(source)));
      EXPECT_EQ(one.stored_sha, sha256_digest_hex(sha256(one.stored)));
      EXPECT_EQ(one.outcome->original_size, size);
      const auto& entries = one.outcome->entries;
      ASSERT_EQ(entries.size(), seek_index_frames_needed(size));
      // Each entry must begin where the one before it ended, in the stored file and in the
      // original. With the totals checked after the loop, this rules out gaps, overlaps and
      // missing tails.
      std::uint64_t stored_end = 0, original_end = 0;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        EXPECT_EQ(e.stored_offset, stored_end);
        EXPECT_EQ(e.original_offset, original_end);
        EXPECT_TRUE(e.has_hash);
        const std::span<const std::uint8_t> original(source.data() + e.original_offset, e.original_len);
        EXPECT_EQ(e.sha256, sha256(original));
        const std::span<const std::uint8_t> frame(one.stored.data() + e.stored_offset, e.stored_len);
        expect_frame_header(codec, frame, e.original_len);
        EXPECT_EQ(decode_with_tool(codec, frame), std::string(original.begin(), original.end()));
        stored_end += e.stored_len;
        original_end += e.original_len;
      }
      EXPECT_EQ(stored_end, one.stored.size());
      EXPECT_EQ(original_end, size);
      // The frames back to back are also one valid input for the tool, so the stored file can be
      // unpacked without the index.
      EXPECT_EQ(decode_with_tool(codec, one.stored), std::string(source.begin(), source.end()));
      // An empty source gives no progress calls at all; otherwise there is one for each entry.
      EXPECT_EQ(one.samples.size(), size == 0 ? 0u : entries.size());
      if (size != 0) {
        EXPECT_EQ(one.samples.back(), std::make_tuple(size, size, std::uint64_t(one.stored.size())));
      }

      // The index made from the capture passes its own check.
      SeekIndex index;
      index.codec = codec;
      index.entries = entries;
      index.stored_size = one.stored.size();
      index.original_size = size;
      index.stored_sha256 = one.stored_sha;
      index.original_sha256 = one.source_sha;
      ImageMetadata m;
      m.compression = codec;
      m.stored_size = index.stored_size;
      m.original_size = size;
      m.stored_sha256 = one.stored_sha;
      m.original_sha256 = one.source_sha;
      EXPECT_TRUE(seek_index_check_against_metadata(index, m, one.stored.size()));
    }
  }
}

// Serves a source in reads of at most `step` bytes.
class ChoppyReader final : public ByteReader {
 public:
  ChoppyReader(std::span<const std::uint8_t> bytes, std::size_t step) : inner_(bytes), step_(step) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    ++reads;
    return inner_.read(out.first(std::min(out.size(), step_)));
  }
  int reads = 0;

 private:
  MemoryReader inner_;
  std::size_t step_;
};

// More frames than the pipeline holds at once, from a source that returns
// short reads: every frame buffer is reused several times, and the source
// digest, taken on its own thread, still covers each byte once and in order.
TEST(CapturePipeline, ReusedFrameBuffersKeepTheSourceDigestAndTheBytes) {
  const auto data = mixed_bytes(19 * kMiB4 + 12'345, 3);
  Captured one = capture_bytes(data, ImageFormat::Lz4, 1);
  ASSERT_TRUE(one.outcome) << one.outcome.error().message();
  // 1,000,003 does not divide 4 MiB, so filling one frame takes at least five reads: four give
  // 4,000,012 bytes and 194,292 remain.
  ChoppyReader source(data, 1'000'003);
  Captured many = run_capture(source, data.size(), ImageFormat::Lz4, 2);
  ASSERT_TRUE(many.outcome) << many.outcome.error().message();
  EXPECT_EQ(many.source_sha, sha256_digest_hex(sha256(data)));
  EXPECT_EQ(many.stored_sha, one.stored_sha);
  EXPECT_EQ(many.stored, one.stored);
  EXPECT_EQ(many.outcome->entries, one.outcome->entries);
  EXPECT_EQ(many.samples, one.samples);
}

TEST(CapturePipeline, LastFrameBlockMaximumFollowsItsLength) {
  for (auto [len, bd] : {std::pair<std::size_t, std::uint8_t>{60000, 0x40}, {65536, 0x40}, {100000, 0x50},
                         {262144, 0x50}, {262145, 0x70}, {kMiB4, 0x70}}) {
    const auto data = mixed_bytes(len);
    auto frame = image_frame_encode(ImageFormat::Lz4, data);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[4], 0x74);
    EXPECT_EQ((*frame)[5], bd) << len;
  }
  EXPECT_FALSE(image_frame_encode(ImageFormat::Raw, {}));
}

TEST(CapturePipeline, BothPathsReportTheSameFirstError) {
  const auto data = mixed_bytes(5 * kMiB4 + 77);
  struct Case {
    const char* name;
    std::uint64_t declared;
    std::uint64_t source_fails_at;  // ~0: never
    // 0 stands for the offset where the last frame begins, which is worked out later for each
    // codec.
    std::uint64_t write_fails_after;
    std::string message;
    ErrorKind kind;
  };
  // The first failure in frame order must win. In the row where both sides fail, the sink gives up
  // after 1,000,000 bytes and the source only at 16,777,216, so the write error is expected even
  // if a threaded run has already read ahead to the bad offset.
  const std::vector<Case> cases = {
      {"source fails at frame 3", data.size(), 3 * kMiB4 + 5, ~0ull, "device read failed at 12582917", ErrorKind::Other},
      {"source shorter than declared", data.size() + 1, ~0ull, ~0ull, "failed to fill whole buffer",
       ErrorKind::UnexpectedEof},
      {"source longer than declared", data.size() - 1, ~0ull, ~0ull, "source grew beyond its declared capture size",
       ErrorKind::InvalidData},
      {"write fails at frame 1", data.size(), ~0ull, 1'000'000, "no space left on device", ErrorKind::Other},
      {"write fails before the source does", data.size(), 4 * kMiB4, 1'000'000, "no space left on device",
       ErrorKind::Other},
      {"write fails at the last frame", data.size(), ~0ull, 0, "no space left on device", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    for (ImageFormat codec : {ImageFormat::Zstandard, ImageFormat::Lz4, ImageFormat::Gzip}) {
      std::vector<std::uint64_t> written;
      std::vector<std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>> samples;
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(image_format_word(codec)) + " threads " +
                     std::to_string(threads));
        FailingReader source(data, c.source_fails_at);
        std::uint64_t limit = c.write_fails_after;
        if (limit == 0) {
          // Everything but the last frame fits.
          Captured full = capture_bytes(data, codec, 1);
          // The last entry's offset is the room needed by the frames before it. They fit exactly
          // and the final write fails. The number differs by codec because the compressed sizes
          // do.
          limit = full.outcome->entries.back().stored_offset;
        }
        Captured r = run_capture(source, c.declared, codec, threads, limit);
        ASSERT_FALSE(r.outcome);
        EXPECT_EQ(r.outcome.error().message(), c.message);
        EXPECT_EQ(r.outcome.error().kind(), c.kind);
        written.push_back(r.stored.size());
        samples.push_back(r.samples);
      }
      // Both paths must also stop at the same place, so a frame finished after the failed one must
      // not slip into the sink.
      EXPECT_EQ(written[0], written[1]) << c.name;
      EXPECT_EQ(samples[0], samples[1]) << c.name;
    }
  }
}

TEST(CapturePipeline, StopEndsTheCaptureWithTheCancellationError) {
  const auto data = mixed_bytes(6 * kMiB4);
  for (unsigned threads : {1u, 4u}) {
    MemoryReader source(data);
    int asked = 0;
    Captured r = run_capture(source, data.size(), ImageFormat::Zstandard, threads, ~0ull, [&] { return ++asked > 2; });
    ASSERT_FALSE(r.outcome);
    EXPECT_TRUE(is_operation_cancelled(r.outcome.error()));
    EXPECT_EQ(r.outcome.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(r.outcome.error().message(), "image operation cancelled");
    // The third call answers yes and there is no fourth, with one thread or with four. asked is a
    // plain int, so the calls must not overlap.
    EXPECT_EQ(asked, 3);
  }
  // Raw: the stop is seen before the next block.
  MemoryReader source(data);
  HashingReader reader(source);
  VectorWriter sink;
  std::atomic<std::uint64_t> stored{0};
  HashingWriter writer(sink, stored);
  int asked = 0;
  // The fourth call says stop, so exactly three blocks of 1 MiB have been copied by then.
  auto r = capture_raw(reader, writer, 1 << 20, [&] { return ++asked > 3; }, {}, data.size());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_operation_cancelled(r.error()));
  EXPECT_EQ(sink.bytes().size(), 3u << 20);
}

struct RawRun {
  Result<std::uint64_t> copied;
  std::vector<std::uint8_t> stored;
  std::string source_sha;
  std::string stored_sha;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
};

RawRun run_raw(ByteReader& source, unsigned threads, std::uint64_t write_fail_after = ~0ull,
               CaptureStopCheck stop = {}) {
  RawRun r;
  HashingReader reader(source);
  LimitedWriter sink(write_fail_after);
  std::atomic<std::uint64_t> stored{0};
  HashingWriter writer(sink, stored);
  // The 99 passed as the total matches no source used here. The copy must run until the source
  // ends and only hand the number on to the progress callback.
  r.copied = capture_raw(
      reader, writer, 1 << 20, stop, [&](std::uint64_t d, std::uint64_t t, std::uint64_t) { r.samples.emplace_back(d, t); },
      99, CaptureSettings{threads});
  r.source_sha = reader.finish();
  r.stored_sha = *hashing_file_finish(writer);
  r.stored = std::move(sink.bytes());
  return r;
}

TEST(CapturePipeline, RawCopiesUntilTheSourceEndsOnOneThreadAndOnTwo) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, std::size_t{(9 << 20) + 3}}) {
    const auto data = mixed_bytes(size);
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> samples;
    for (unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(size) + " threads " + std::to_string(threads));
      MemoryReader source(data);
      RawRun r = run_raw(source, threads);
      ASSERT_TRUE(r.copied) << r.copied.error().message();
      EXPECT_EQ(*r.copied, size);
      EXPECT_EQ(r.stored, data);
      EXPECT_EQ(r.source_sha, sha256_digest_hex(sha256(data)));
      EXPECT_EQ(r.stored_sha, r.source_sha);
      // Progress begins with 0 of 99 even for an empty source, where the compressed capture
      // reports nothing.
      EXPECT_EQ(r.samples.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{99}));
      EXPECT_EQ(r.samples.back(), std::make_pair(std::uint64_t{size}, std::uint64_t{99}));
      samples.push_back(r.samples);
    }
    EXPECT_EQ(samples[0], samples[1]);
  }
  // The first failure in block order wins on both paths.
  const auto data = mixed_bytes(9 << 20);
  // With 1 MiB blocks, a source limit of 5 MiB + 1 is hit in the sixth block and a sink limit of 2
  // MiB + 5 in the third, so in the second row the write error comes first. In the last row eight
  // blocks fit and the ninth is refused.
  for (auto [fail_at, write_after, message] :
       {std::tuple<std::uint64_t, std::uint64_t, std::string>{(5 << 20) + 1, ~0ull, "device read failed at 5242881"},
        {(5 << 20) + 1, (2 << 20) + 5, "no space left on device"},
        {~0ull, (8 << 20) + 1, "no space left on device"}}) {
    std::vector<std::size_t> written;
    for (unsigned threads : {1u, 2u}) {
      FailingReader source(data, fail_at);
      RawRun r = run_raw(source, threads, write_after);
      ASSERT_FALSE(r.copied);
      EXPECT_EQ(r.copied.error().message(), message);
      written.push_back(r.stored.size());
    }
    EXPECT_EQ(written[0], written[1]);
  }
  // A stop before the fourth block, on both paths.
  for (unsigned threads : {1u, 2u}) {
    MemoryReader source(data);
    int asked = 0;
    RawRun r = run_raw(source, threads, ~0ull, [&] { return ++asked > 3; });
    ASSERT_FALSE(r.copied);
    EXPECT_TRUE(is_operation_cancelled(r.copied.error()));
    // Only an upper limit: blocks taken before the stop need not all have reached the sink.
    EXPECT_LE(r.stored.size(), 3u << 20);
  }
}

// The raw copy computes one digest for both fields only when both start
// empty; a writer or reader that took bytes before keeps its own digest, and
// every path agrees with the one-thread reference.
TEST(CapturePipeline, RawDigestsStayTheirOwnWhenEitherHeldBytesBefore) {
  const auto data = mixed_bytes((5 << 20) + 17);
  const std::vector<std::uint8_t> earlier = {'h', 'e', 'a', 'd'};
  for (auto [reader_first, writer_first] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    std::vector<std::pair<std::string, std::string>> digests;
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::to_string(reader_first) + std::to_string(writer_first) + " threads " +
                   std::to_string(threads));
      MemoryReader source(data);
      HashingReader reader(source);
      // The four bytes enter the reader's digest only; the capture neither reads them nor counts
      // them in its result.
      if (reader_first) reader.absorb(earlier);
      VectorWriter sink;
      std::atomic<std::uint64_t> stored{0};
      HashingWriter writer(sink, stored);
      if (writer_first) {
        ASSERT_TRUE(writer.write_all(earlier));
      }
      auto copied = capture_raw(reader, writer, 1 << 20, {}, {}, data.size(), CaptureSettings{threads});
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(*copied, data.size());
      // The earlier bytes lead the expected digest on just the side that took them. When only one
      // side did, the two values differ, so a digest wrongly shared by both fields would show.
      Sha256 source_expect, stored_expect;
      if (reader_first) source_expect.update(earlier);
      if (writer_first) stored_expect.update(earlier);
      source_expect.update(data);
      stored_expect.update(data);
      const std::string source_sha = reader.finish();
      const std::string stored_sha = *hashing_file_finish(writer);
      EXPECT_EQ(source_sha, sha256_digest_hex(source_expect.finish()));
      EXPECT_EQ(stored_sha, sha256_digest_hex(stored_expect.finish()));
      digests.emplace_back(source_sha, stored_sha);
    }
    EXPECT_EQ(digests[0], digests[1]);
    EXPECT_EQ(digests[0], digests[2]);
  }
}

TEST(CaptureStream, RecordsAreCheckedAsTheyPass) {
  auto disk = mixed_bytes(64 * 1024);
  const std::vector<std::uint8_t> mbr(disk.begin(), disk.begin() + 512);
  const std::vector<std::uint8_t> tail(disk.begin() + 4096, disk.begin() + 4096 + 1536);
  auto records = [&] {
    return std::vector<CaptureRecord>{{0, mbr}, {4096, tail}};
  };
  auto drain = [](ByteReader& r) -> Status {
    std::vector<std::uint8_t> buf(1000);
    for (;;) {
      auto n = r.read(buf);
      if (!n) return fail(std::move(n).error());
      if (*n == 0) return {};
    }
  };

  {  // Unchanged: passes, records spanning many reads.
    // With at most 700 bytes per read, the 1,536-byte record arrives in three pieces or more.
    ChoppyReader inner(disk, 700);
    CaptureStream s(inner, records());
    EXPECT_TRUE(drain(s));
  }
  {  // One byte of the second piece of a split record changed.
    auto changed = disk;
    // Byte 1,000 of the record lies past its first 700, so the comparison has to carry on across
    // reads to see it.
    changed[4096 + 1000] ^= 1;
    ChoppyReader inner(changed, 700);
    CaptureStream s(inner, records());
    auto r = drain(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "partition table changed while the disk image was captured");
  }
  {  // The source ends inside the last record.
    // The source stops at 5000, 632 bytes before the last record ends at 5632. No byte differs, so
    // only a check made at the end of the source can report it.
    const std::span<const std::uint8_t> cut(disk.data(), 5000);
    ChoppyReader inner(cut, 4096);
    CaptureStream s(inner, records());
    auto r = drain(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "capture ended before all partition-table records were emitted");
  }
  {  // A read of nothing reads nothing.
    ChoppyReader inner(disk, 700);
    CaptureStream s(inner, records());
    auto r = s.read({});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    // The inner source must not be called. A count of zero is also the answer at the end of the
    // source, where unfinished records are an error.
    EXPECT_EQ(inner.reads, 0);
  }
  {  // In a compressed capture the check stops the job.
    auto changed = disk;
    changed[100] ^= 0xff;
    for (unsigned threads : {1u, 2u}) {
      MemoryReader again(changed);
      CaptureStream stream(again, records());
      Captured c = run_capture(stream, changed.size(), ImageFormat::Lz4, threads);
      ASSERT_FALSE(c.outcome);
      EXPECT_EQ(c.outcome.error().message(), "partition table changed while the disk image was captured");
      // The changed byte lies in the first record and the whole disk is 64 KiB, less than one
      // frame, so the error must come before anything is written.
      EXPECT_TRUE(c.stored.empty());
    }
  }
}

}  // namespace
}  // namespace morva::imaging
