// labels: unit
#include "imaging/format/seek_indexed_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/image_set_fixture.hpp"

#include <zstd.h>

namespace morva::imaging {
namespace {

using test::Bytes;
using test::ImageSetOptions;

constexpr std::size_t kFrame = kImageFrameBytes;

const char* kNoMetadata =
    "compressed image has no seek index metadata; legacy images remain restorable; this browser requires "
    "independently framed images with a seek index";
const char* kNoSeek =
    "compressed image has no seek index; legacy images remain restorable; this browser requires independently "
    "framed images with a seek index";

TEST(SeekIndexedReader, RandomReadsEqualTheSourceForEveryCodec) {
  test::TempDir dir;
  const Bytes data = test::image_sample(3 * kFrame + 123457);
  for (ImageFormat f : {ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4, ImageFormat::Raw}) {
    SCOPED_TRACE(std::string(image_format_word(f)));
    auto set = test::make_image_set(dir / ("image.dd." + std::string(image_format_word(f))), data, {.format = f});
    auto reader = SeekIndexedReader::open(set.image);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->is_raw(), f == ImageFormat::Raw);
    ASSERT_EQ(reader->decoded_length(), data.size());
    std::mt19937_64 rng(42);
    Bytes buf(300000);
    // Runs of ten reads inside one randomly chosen frame, so the one-frame
    // cache is both hit and missed; now and then a read past the end.
    const int reads = f == ImageFormat::Zstandard || f == ImageFormat::Raw ? 1000 : 300;
    std::uint64_t frame_start = 0;
    for (int i = 0; i < reads; ++i) {
      if (i % 10 == 0) frame_start = (rng() % (data.size() / kFrame + 1)) * kFrame;
      const std::uint64_t pos = i % 97 == 96 ? data.size() + rng() % 10 : frame_start + rng() % kFrame;
      const std::size_t len = 1 + rng() % buf.size();
      reader->set_position(pos);
      auto n = reader->read(std::span(buf).first(len));
      ASSERT_TRUE(n) << n.error().message();
      if (pos >= data.size()) {
        ASSERT_EQ(*n, 0u) << pos;
        continue;
      }
      ASSERT_GT(*n, 0u);
      if (f != ImageFormat::Raw) {
        // Never past the end of the position's frame.
        const std::uint64_t frame_end = std::min<std::uint64_t>((pos / kFrame + 1) * kFrame, data.size());
        ASSERT_LE(pos + *n, frame_end);
        ASSERT_EQ(*n, std::min<std::uint64_t>(len, frame_end - pos));
      }
      ASSERT_EQ(std::memcmp(buf.data(), data.data() + pos, *n), 0) << "at " << pos;
      ASSERT_EQ(reader->position(), pos + *n);
    }
  }
}

TEST(SeekIndexedReader, ReadsStopAtFrameEndsAndTheCacheIsReused) {
  test::TempDir dir;
  const Bytes data = test::image_sample(2 * kFrame + 5000);
  auto set = test::make_image_set(dir / "image.dd.zst", data, {});
  auto reader = *SeekIndexedReader::open(set.image);
  Bytes buf(10);
  reader.set_position(kFrame - 4);
  EXPECT_EQ(*reader.read(buf), 4u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + kFrame - 4, 4), 0);
  EXPECT_EQ(*reader.read(buf), 10u);  // the next read continues in frame 1
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + kFrame, 10), 0);
  EXPECT_EQ(reader.frames_decoded(), 2u);
  reader.set_position(kFrame + 100);  // still frame 1: served from the cache
  EXPECT_EQ(*reader.read(buf), 10u);
  EXPECT_EQ(reader.frames_decoded(), 2u);
  reader.set_position(0);  // frame 0 again: decoded again
  EXPECT_EQ(*reader.read(buf), 10u);
  EXPECT_EQ(reader.frames_decoded(), 3u);

  reader.set_position(data.size());
  EXPECT_EQ(*reader.read(buf), 0u);
  reader.set_position(data.size() - 3);
  EXPECT_EQ(*reader.read(buf), 3u);
  reader.set_position(data.size() - 3);
  EXPECT_EQ(reader.read_exact(buf).error().message(), "failed to fill whole buffer");
  reader.set_position(1);
  Bytes across(kFrame + 50);
  ASSERT_TRUE(reader.read_exact(across));
  EXPECT_EQ(std::memcmp(across.data(), data.data() + 1, across.size()), 0);

  // An empty image: every read gives 0.
  auto empty = test::make_image_set(dir / "empty.dd.lz4", {}, {.format = ImageFormat::Lz4});
  auto r = SeekIndexedReader::open(empty.image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->decoded_length(), 0u);
  EXPECT_EQ(*r->read(buf), 0u);
}

// Changes one literal byte inside frame `k`: a damaged frame that still
// decodes to the right length (the sample's text runs stay literals).
Bytes flip_literal_in_frame(const test::ImageSet& set, std::size_t k) {
  const auto& e = set.index.entries[k];
  Bytes stored = set.stored;
  for (std::size_t i = e.stored_offset + e.stored_len / 2; i + 16 < e.stored_offset + e.stored_len; ++i) {
    if (stored[i] >= 'A' && stored[i] <= 'W' && stored[i + 1] >= 'A' && stored[i + 1] <= 'W') {
      stored[i] = stored[i] == 'A' ? 'B' : 'A';
      return stored;
    }
  }
  ADD_FAILURE() << "no literal found";
  return stored;
}

TEST(SeekIndexedReader, DamagedFrameIsRefusedWhileOthersAreServed) {
  test::TempDir dir;
  const Bytes data = test::image_sample(3 * kFrame);
  for (ImageFormat f : {ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
    SCOPED_TRACE(std::string(image_format_word(f)));
    auto set = test::make_image_set(dir / ("image.img." + std::string(image_format_word(f))), data, {.format = f});
    test::write_file(set.image, test::as_text(flip_literal_in_frame(set, 1)));
    auto reader = SeekIndexedReader::open(set.image);
    ASSERT_TRUE(reader) << reader.error().message();
    Bytes buf(4096);
    reader->set_position(kFrame + 10);
    auto bad = reader->read(buf);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
    // zstd frames carry no checksum of their own: the index digest catches it;
    // gzip and LZ4 report their own checksum failure.
    if (f == ImageFormat::Zstandard) {
      EXPECT_EQ(bad.error().message(), "seek-indexed chunk failed length or SHA-256 validation");
    }
    EXPECT_EQ(reader->position(), kFrame + 10);
    reader->set_position(100);
    auto good = reader->read(buf);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 100, *good), 0);
    reader->set_position(2 * kFrame);
    EXPECT_TRUE(reader->read(buf));
  }
}

// A zstd frame written in two pieces, so its content size is unknown to the
// encoder: the header then declares the whole window of `window_log`.
Bytes zstd_streamed_frame(const Bytes& data, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  Bytes out(ZSTD_compressBound(data.size()) + 1024);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer first{data.data(), data.size() / 2, 0};
  ZSTD_compressStream2(cctx, &o, &first, ZSTD_e_continue);
  ZSTD_inBuffer second{data.data() + data.size() / 2, data.size() - data.size() / 2, 0};
  while (ZSTD_compressStream2(cctx, &o, &second, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

// Replaces the stored bytes of an image set and rewrites its sidecars to match.
void rewrite_stored(test::ImageSet& set, const Bytes& stored) {
  set.stored = stored;
  set.index.stored_size = set.metadata.stored_size = stored.size();
  if (!set.metadata.integrity_none) set.metadata.stored_sha256 = sha256_digest_hex(sha256(stored));
  if (set.index.hashed) set.index.stored_sha256 = set.metadata.stored_sha256;
  test::write_file(set.image, test::as_text(stored));
  test::write_file(set.image.string() + ".meta.ini", image_metadata_to_text(set.metadata));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(seek_index_to_bytes(set.index, bytes));
  test::write_file(set.image.string() + ".seek", test::as_text(bytes));
}

TEST(SeekIndexedReader, HashlessIndexChecksTheLength) {
  test::TempDir dir;
  const Bytes data = test::image_sample(2 * kFrame);
  // A hashless index goes with metadata that declares no digests.
  auto set = test::make_image_set(dir / "image.dd.zst", data, {.integrity_none = true, .hashed_index = false});
  auto splice = [&](const Bytes& frame) {
    Bytes stored(set.stored.begin(), set.stored.begin() + static_cast<std::ptrdiff_t>(set.index.entries[1].stored_offset));
    stored.insert(stored.end(), frame.begin(), frame.end());
    set.index.entries[1].stored_len = frame.size();
    rewrite_stored(set, stored);
  };
  Bytes buf(100);
  // Frame 1 replaced by a frame of other bytes of the same length: accepted.
  Bytes other = test::image_sample(kFrame, 99);
  splice(test::frame_encode(ImageFormat::Zstandard, other));
  auto reader = SeekIndexedReader::open(set.image);
  ASSERT_TRUE(reader) << reader.error().message();
  reader->set_position(kFrame);
  ASSERT_TRUE(reader->read(buf));
  EXPECT_EQ(std::memcmp(buf.data(), other.data(), 100), 0);
  // One byte short of its entry: refused.
  splice(test::frame_encode(ImageFormat::Zstandard, std::span(other).first(kFrame - 1)));
  auto again = SeekIndexedReader::open(set.image);
  ASSERT_TRUE(again) << again.error().message();
  again->set_position(kFrame);
  EXPECT_EQ(again->read(buf).error().message(), "seek-indexed chunk failed length or SHA-256 validation");
}

TEST(SeekIndexedReader, MissingSidecarsAndRawImages) {
  test::TempDir dir;
  const Bytes data = test::image_sample(kFrame + 10);
  auto set = test::make_image_set(dir / "image.dd.zst", data, {.seek = false});
  auto no_seek = SeekIndexedReader::open(set.image);
  ASSERT_FALSE(no_seek);
  EXPECT_EQ(no_seek.error().message(), kNoSeek);
  EXPECT_EQ(no_seek.error().kind(), ErrorKind::InvalidData);

  auto set2 = test::make_image_set(dir / "other.dd.zst", data, {.metadata = false});  // .seek but no .meta.ini
  auto no_meta = SeekIndexedReader::open(set2.image);
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().message(), kNoMetadata);

  // A compressed stream under a raw name without metadata is refused the same way.
  test::write_file(dir / "disguised.img", test::as_text(set.stored));
  EXPECT_EQ(SeekIndexedReader::open(dir / "disguised.img").error().message(), kNoMetadata);

  // A raw image without any sidecar: its length is the file's.
  test::write_file(dir / "plain.dd", test::as_text(data));
  auto raw = SeekIndexedReader::open(dir / "plain.dd");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_TRUE(raw->is_raw());
  EXPECT_EQ(raw->decoded_length(), data.size());
  Bytes buf(20);
  raw->set_position(kFrame);
  ASSERT_EQ(*raw->read(buf), 10u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + kFrame, 10), 0);
}

TEST(SeekIndexedReader, WindowAndLz4RangeRules) {
  test::TempDir dir;
  const Bytes data = test::image_sample(kFrame);
  Bytes buf(16);
  {
    // Window log 24 without a content size: a 16 MiB window, above the 8 MiB
    // that one frame may need here; the whole-stream decoder takes it.
    auto set = test::make_image_set(dir / "wide.dd.zst", data, {});
    Bytes wide = zstd_streamed_frame(data, 24);
    set.index.entries[0].stored_len = wide.size();
    rewrite_stored(set, wide);
    auto reader = SeekIndexedReader::open(set.image);
    ASSERT_TRUE(reader) << reader.error().message();
    auto r = reader->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(r.error().message().find("zstd: "), std::string::npos) << r.error().message();
    auto whole = zstd_decode_bounded(wide, data.size(), kZstdWindowLogWholeImage);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_TRUE(*whole == data);
    // Window log 23 passes.
    Bytes narrow = zstd_streamed_frame(data, 23);
    set.index.entries[0].stored_len = narrow.size();
    rewrite_stored(set, narrow);
    auto ok = SeekIndexedReader::open(set.image);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->read(buf));
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), buf.size()), 0);
  }

  // LZ4: extra bytes inside the frame's range.
  auto lz = test::make_image_set(dir / "image.dd.lz4", data, {.format = ImageFormat::Lz4});
  Bytes stored = lz.stored;
  stored.insert(stored.end(), {0, 0, 0, 0});
  lz.index.entries[0].stored_len += 4;
  rewrite_stored(lz, stored);
  auto lreader = SeekIndexedReader::open(lz.image);
  ASSERT_TRUE(lreader) << lreader.error().message();
  auto lr = lreader->read(buf);
  ASSERT_FALSE(lr);
  EXPECT_EQ(lr.error().message(), "seek-indexed LZ4 frame length does not match its index");
}

}  // namespace
}  // namespace morva::imaging

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

constexpr SeekReaderTuning kTuned{.cached_frames = 8, .decode_ahead_threads = 3, .decode_ahead_frames = 4};

// The tuned reader (several frames kept, frames decoded ahead on threads)
// returns byte for byte what the one-frame reader returns, for every codec,
// for sequential and random reads alike.
TEST(SeekIndexedReaderTuned, ReadsEqualTheOneFrameReader) {
  test::TempDir dir;
  const Bytes data = test::image_sample(11 * kFrame + 54321);
  for (ImageFormat f : {ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
    SCOPED_TRACE(std::string(image_format_word(f)));
    auto set = test::make_image_set(dir / ("image.dd." + std::string(image_format_word(f))), data, {.format = f});
    auto reader = SeekIndexedReader::open(set.image);
    ASSERT_TRUE(reader) << reader.error().message();
    reader->tune(kTuned);
    Bytes whole(data.size());
    ASSERT_TRUE(reader->read_exact(whole));
    EXPECT_TRUE(whole == data);
    EXPECT_GT(reader->frames_decoded_ahead(), 0u);
    EXPECT_EQ(reader->frames_decoded(), 12u);  // each frame once, ahead or not

    std::mt19937_64 rng(7);
    Bytes buf(200000);
    for (int i = 0; i < 300; ++i) {
      // Mostly short runs forward from a random place, now and then a jump back.
      const std::uint64_t pos = rng() % data.size();
      reader->set_position(pos);
      for (int run = 0; run < 4 && reader->position() < data.size(); ++run) {
        const std::uint64_t at = reader->position();
        auto n = reader->read(std::span(buf).first(1 + rng() % buf.size()));
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GT(*n, 0u);
        ASSERT_LE(at + *n, std::min<std::uint64_t>((at / kFrame + 1) * kFrame, data.size()));
        ASSERT_EQ(std::memcmp(buf.data(), data.data() + at, *n), 0) << "at " << at;
      }
    }
  }
}

TEST(SeekIndexedReaderTuned, KeepsTheRecentlyUsedFrames) {
  test::TempDir dir;
  const Bytes data = test::image_sample(10 * kFrame);
  auto set = test::make_image_set(dir / "image.dd.zst", data, {});
  auto reader = *SeekIndexedReader::open(set.image);
  reader.tune({.cached_frames = 3});
  Bytes buf(10);
  auto read_frame = [&](std::uint64_t k) {
    reader.set_position(k * kFrame + 5);
    ASSERT_EQ(*reader.read(buf), 10u);
    ASSERT_EQ(std::memcmp(buf.data(), data.data() + k * kFrame + 5, 10), 0);
  };
  // A metadata frame and two data frames take turns without decoding again.
  for (int round = 0; round < 5; ++round)
    for (std::uint64_t k : {0u, 6u, 7u}) read_frame(k);
  EXPECT_EQ(reader.frames_decoded(), 3u);
  read_frame(8);  // evicts frame 0, the least recently used
  read_frame(7);
  read_frame(6);
  EXPECT_EQ(reader.frames_decoded(), 4u);
  read_frame(0);
  EXPECT_EQ(reader.frames_decoded(), 5u);
  // Sizes beyond the bound are clamped: 16 frames at most.
  reader.tune({.cached_frames = 100});
  for (std::uint64_t k = 0; k < 10; ++k) read_frame(k);
  const std::uint64_t decoded = reader.frames_decoded();
  for (std::uint64_t k = 0; k < 10; ++k) read_frame(k);
  EXPECT_EQ(reader.frames_decoded(), decoded);
  EXPECT_FALSE(reader.index()->entries.empty());
}

// A damaged frame met by the decode-ahead fails the read that reaches it,
// with the same error as without it; frames before it were served, and the
// reader stays usable.
TEST(SeekIndexedReaderTuned, DamagedFrameDecodedAheadFailsTheReadThatReachesIt) {
  test::TempDir dir;
  const Bytes data = test::image_sample(8 * kFrame);
  auto set = test::make_image_set(dir / "image.img.zst", data, {});
  test::write_file(set.image, test::as_text(flip_literal_in_frame(set, 5)));
  auto reader = *SeekIndexedReader::open(set.image);
  reader.tune(kTuned);
  Bytes frame(kFrame);
  std::uint64_t k = 0;
  Status last;
  for (; k < 8; ++k) {
    last = reader.read_exact(frame);
    if (!last) break;
    ASSERT_EQ(std::memcmp(frame.data(), data.data() + k * kFrame, kFrame), 0) << k;
  }
  EXPECT_EQ(k, 5u);
  ASSERT_FALSE(last);
  auto plain = *SeekIndexedReader::open(set.image);
  plain.set_position(5 * kFrame);
  auto plain_error = plain.read(frame);
  ASSERT_FALSE(plain_error);
  EXPECT_EQ(last.error().message(), plain_error.error().message());
  EXPECT_EQ(last.error().kind(), ErrorKind::InvalidData);
  EXPECT_GT(reader.frames_decoded_ahead(), 0u);
  EXPECT_EQ(reader.position(), 5 * kFrame);
  reader.set_position(6 * kFrame);
  ASSERT_TRUE(reader.read_exact(frame));
  EXPECT_EQ(std::memcmp(frame.data(), data.data() + 6 * kFrame, kFrame), 0);
  // Moving a tuned reader stops its threads first; the moved-to reader reads on.
  SeekIndexedReader other = *SeekIndexedReader::open(set.image);
  other = std::move(reader);
  other.set_position(0);
  ASSERT_TRUE(other.read_exact(frame));
  EXPECT_EQ(std::memcmp(frame.data(), data.data(), kFrame), 0);
}

// What a reader read from frames with a digest is kept for the readers that
// come after: a second reader of the same image (or of another image holding
// a frame of the same bytes) reads it without decoding; a hashless index
// shares nothing; a reader that only reads the pieces keeps nothing.
TEST(SeekIndexedReaderTuned, SharedPiecesAreFoundByTheirFramesDigest) {
  test::TempDir dir;
  SeekSharedPieces::process().clear();
  const Bytes data = test::image_sample(3 * kFrame + 100, 31);
  auto set = test::make_image_set(dir / "image.dd.zst", data, {});
  auto copy = test::make_image_set(dir / "copy.dd.gz", data, {.format = ImageFormat::Gzip});
  auto hashless = test::make_image_set(dir / "bare.dd.zst", data, {.integrity_none = true, .hashed_index = false});
  // Three small reads in three frames, as a listing makes them.
  const std::vector<std::uint64_t> places = {100, kFrame + 70000, 3 * kFrame + 10};
  auto read_with = [&](const std::filesystem::path& image, bool shared) {
    auto reader = *SeekIndexedReader::open(image);
    reader.tune({.cached_frames = 4, .shared_pieces = shared ? SharedPieces::ReadAndKeep : SharedPieces::Unused});
    for (const std::uint64_t at : places) {
      Bytes buf(50);
      reader.set_position(at);
      EXPECT_TRUE(reader.read_exact(buf));
      EXPECT_EQ(std::memcmp(buf.data(), data.data() + at, buf.size()), 0) << at;
    }
    return std::pair{reader.frames_decoded(), reader.pieces_read()};
  };
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(read_with(set.image, true), (Counts{3, 0}));
  EXPECT_EQ(read_with(set.image, true), (Counts{0, 3}));
  EXPECT_EQ(read_with(copy.image, true), (Counts{0, 3}));
  EXPECT_EQ(read_with(set.image, false), (Counts{3, 0}));
  EXPECT_EQ(read_with(hashless.image, true), (Counts{3, 0}));
  EXPECT_EQ(read_with(hashless.image, true), (Counts{3, 0}));
  // A reader that only reads them (an extraction) keeps nothing new: a large
  // read leaves the kept pieces as they were.
  {
    auto reader = *SeekIndexedReader::open(copy.image);
    reader.tune({.cached_frames = 2, .shared_pieces = SharedPieces::Read});
    Bytes whole(data.size());
    ASSERT_TRUE(reader.read_exact(whole));
    EXPECT_TRUE(whole == data);
    EXPECT_GT(reader.pieces_read(), 0u);
  }
  EXPECT_EQ(read_with(set.image, true), (Counts{0, 3}));
  SeekSharedPieces::process().clear();
}

// A listing's reader readies the bytes a later request will read: frames it
// holds give their pieces at once, the others are decoded and checked on the
// decode threads, and the next reader reads those bytes without decoding. A
// damaged frame is never kept: the read that reaches it fails as it would
// have. Readers that do not keep, and hashless indexes, prefetch nothing; the
// prefetching reader's position and cache stay as they were.
TEST(SeekIndexedReaderTuned, PrefetchKeepsCheckedPiecesForTheNextReader) {
  test::TempDir dir;
  SeekSharedPieces::process().clear();
  const Bytes data = test::image_sample(6 * kFrame + 300, 47);
  auto set = test::make_image_set(dir / "image.dd.zst", data, {});
  auto hashless = test::make_image_set(dir / "bare.dd.zst", data, {.integrity_none = true, .hashed_index = false});
  test::write_file(set.image, test::as_text(flip_literal_in_frame(set, 4)));
  // A range in the frame the reader holds, one across frames 1 and 2, one
  // in the damaged frame 4, one in the short last frame and one past the end.
  const std::vector<SeekByteRange> ranges = {
      {200, 4096}, {2 * kFrame - 100, 300}, {4 * kFrame + 5000, 512}, {6 * kFrame + 10, 200}, {7 * kFrame, 10}};
  const auto read_back = [&](const std::filesystem::path& image, std::uint64_t at, std::size_t n) {
    auto reader = *SeekIndexedReader::open(image);
    reader.tune({.cached_frames = 2, .shared_pieces = SharedPieces::Read});
    Bytes buf(n);
    reader.set_position(at);
    const Status read = reader.read_exact(buf);
    if (read) {
      EXPECT_EQ(std::memcmp(buf.data(), data.data() + at, n), 0) << at;
    }
    return std::tuple{static_cast<bool>(read), reader.frames_decoded(), reader.pieces_read() > 0};
  };
  {
    auto keeping = *SeekIndexedReader::open(set.image);
    keeping.tune({.cached_frames = 4, .decode_ahead_threads = 2, .decode_ahead_frames = 2,
                  .shared_pieces = SharedPieces::ReadAndKeep});
    Bytes first(100);
    ASSERT_TRUE(keeping.read_exact(first));
    keeping.set_position(kFrame / 2);
    keeping.prefetch(ranges);
    EXPECT_EQ(keeping.frames_prefetched(), 3u);  // frames 1, 2 and 6; 4 is refused
    EXPECT_EQ(keeping.frames_decoded(), 1u);
    EXPECT_EQ(keeping.position(), kFrame / 2);
    // What a second prefetch finds kept is not decoded again; the damaged frame is tried again.
    keeping.prefetch(ranges);
    EXPECT_EQ(keeping.frames_prefetched(), 3u);
  }
  using Read = std::tuple<bool, std::uint64_t, bool>;
  EXPECT_EQ(read_back(set.image, 200, 4096), (Read{true, 0, true}));
  EXPECT_EQ(read_back(set.image, 2 * kFrame - 100, 300), (Read{true, 0, true}));
  EXPECT_EQ(read_back(set.image, 6 * kFrame + 10, 200), (Read{true, 0, true}));
  // Bytes next to a kept piece but outside it still decode their frame.
  EXPECT_EQ(read_back(set.image, 3 * kFrame + 10, 100), (Read{true, 1, false}));
  // The damaged frame was not kept: its read fails as a one-frame reader's does.
  {
    auto reader = *SeekIndexedReader::open(set.image);
    reader.tune({.shared_pieces = SharedPieces::Read});
    auto plain = *SeekIndexedReader::open(set.image);
    Bytes buf(512);
    reader.set_position(4 * kFrame + 5000);
    plain.set_position(4 * kFrame + 5000);
    auto bad = reader.read(buf);
    auto plain_bad = plain.read(buf);
    ASSERT_FALSE(bad);
    ASSERT_FALSE(plain_bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(bad.error().message(), plain_bad.error().message());
    EXPECT_EQ(reader.pieces_read(), 0u);
  }
  // Readers that keep nothing, and frames without a digest, prefetch nothing.
  SeekSharedPieces::process().clear();
  for (const auto& [image, mode] : {std::pair{set.image, SharedPieces::Read}, std::pair{hashless.image, SharedPieces::ReadAndKeep}}) {
    auto reader = *SeekIndexedReader::open(image);
    reader.tune({.cached_frames = 2, .decode_ahead_threads = 2, .decode_ahead_frames = 2, .shared_pieces = mode});
    reader.prefetch(ranges);
    EXPECT_EQ(reader.frames_prefetched(), 0u);
  }
  EXPECT_EQ(read_back(set.image, 200, 4096), (Read{true, 1, false}));
  SeekSharedPieces::process().clear();
}

}  // namespace
}  // namespace morva::imaging
