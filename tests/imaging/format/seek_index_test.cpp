// labels: unit
#include "imaging/format/seek_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

// Reads two digits at a time, so "0900" gives 0x09, 0x00. A lone last digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit. The literals below therefore need
// an even number of digits and no spaces inside the quotes.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// SHA-256 of zero bytes, which is the digest of the decoded content when an image is empty.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of the 9-byte empty zstd frame 28b52ffd2000010000.
const std::string kEmptyFrameSha = "6fb8543883dafcc2ed0934866b8b3f775231f5b0933add08bf502e9e84944cbd";

// Even an empty image has one entry: its frame takes 9 stored bytes and decodes to none. The
// entry's offsets and decoded length keep their defaults, which the golden bytes expect to be 0.
SeekIndex empty_zstd_index(bool hashed) {
  SeekIndex x;
  x.hashed = hashed;
  x.codec = ImageFormat::Zstandard;
  x.stored_size = 9;
  x.original_size = 0;
  SeekIndexEntry e;
  e.stored_len = 9;
  if (hashed) {
    // The stored digest covers the 9 frame bytes, while the original digest covers the decoded
    // content. The entry's digest equals the original digest because its single frame holds all of
    // that content.
    x.stored_sha256 = kEmptyFrameSha;
    x.original_sha256 = kEmptySha;
    e.has_hash = true;
    e.sha256 = *sha256_digest_from_hex(kEmptySha);
  }
  x.entries.push_back(e);
  return x;
}

// Builds the metadata that agrees with x in every field the check compares, so a test can then
// break one thing at a time. A hashed index pairs with version 1, a hashless one with version 2
// and integrity_none.
ImageMetadata metadata_for(const SeekIndex& x) {
  ImageMetadata m;
  m.version = x.hashed ? 1 : 2;
  m.integrity_none = !x.hashed;
  m.compression = x.codec;
  m.original_size = x.original_size;
  m.stored_size = x.stored_size;
  m.original_sha256 = x.original_sha256;
  m.stored_sha256 = x.stored_sha256;
  return m;
}

// Declares the true length of the bytes. Tests that need a declared length different from the data
// call seek_index_parse themselves.
Result<SeekIndex> parse_bytes(const std::vector<std::uint8_t>& bytes) {
  MemoryReader reader(bytes);
  return seek_index_parse(reader, bytes.size());
}

TEST(SeekIndex, GoldenBytesOfTheEmptyZstdImage) {
  // Integers are little-endian: the size 9 is written as 09 followed by seven zero bytes. An entry
  // is stored offset, stored length and original offset in 8 bytes each, then the original length
  // in 4, then its digest.
  const auto hashed = from_hex(
      "4d565345454b3031"   // "MVSEEK01"
      "02"                 // zstandard
      "0900000000000000"   // stored_size 9
      "0000000000000000"   // original_size 0
      "6fb8543883dafcc2ed0934866b8b3f775231f5b0933add08bf502e9e84944cbd"  // stored file
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"  // decoded content
      "0100000000000000"   // one entry
      "0000000000000000" "0900000000000000" "0000000000000000" "00000000"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This form has a flags byte after the codec and carries no digests, so the fields after the
  // codec sit at other offsets than in the hashed form.
  const auto hashless = from_hex(
      "4d565345454b3032"   // "MVSEEK02"
      "02" "00"            // zstandard, no integrity flags
      "0900000000000000" "0000000000000000" "0100000000000000"
      "0000000000000000" "0900000000000000" "0000000000000000" "00000000");
  // Hashed: a header of 8+1+8+8+32+32+8 = 97 bytes and one entry of 28+32 = 60 make 157. Hashless:
  // 8+1+1+8+8+8 = 34 and one entry of 28 make 62. This also catches a typing slip in the literals
  // before they are compared.
  ASSERT_EQ(hashed.size(), 157u);
  ASSERT_EQ(hashless.size(), 62u);

  // Serializing to a vector, writing through a writer and parsing back must all agree with the
  // same golden bytes, so a change to one direction alone fails here.
  for (bool h : {true, false}) {
    const SeekIndex x = empty_zstd_index(h);
    const auto& golden = h ? hashed : hashless;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(seek_index_to_bytes(x, bytes));
    EXPECT_EQ(bytes, golden);
    VectorWriter file;
    ASSERT_TRUE(seek_index_write(file, x));
    EXPECT_EQ(file.bytes(), golden);
    auto parsed = parse_bytes(golden);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, x);
    EXPECT_TRUE(seek_index_check_against_metadata(*parsed, metadata_for(x), 9));
  }
}

TEST(SeekIndex, WriterRefusals) {
  // Each case starts from a valid hashed index and applies one change, so the message can be
  // traced to that change.
  struct Case {
    const char* name;
    std::function<void(SeekIndex&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"raw", [](SeekIndex& x) { x.codec = ImageFormat::Raw; }, "raw images do not have seek indexes"},
      {"hashless with digest", [](SeekIndex& x) { x.hashed = false; }, "hashless seek index contains SHA-256 values"},
      {"hashless with entry digest",
       [](SeekIndex& x) {
         // With the two image digests cleared, the digest left in the entry is what must cause the
         // refusal. The case before this one leaves all of them in place.
         x.hashed = false;
         x.stored_sha256.clear();
         x.original_sha256.clear();
       },
       "hashless seek index contains SHA-256 values"},
      {"bad digest text", [](SeekIndex& x) { x.stored_sha256 = "xyz"; }, "seek index hash is invalid"},
      {"entry without digest", [](SeekIndex& x) { x.entries[0].has_hash = false; },
       "seek index chunk is missing its SHA-256"},
  };
  for (const auto& c : cases) {
    SeekIndex x = empty_zstd_index(true);
    c.change(x);
    std::vector<std::uint8_t> bytes;
    auto r = seek_index_to_bytes(x, bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // seek_index_write has to refuse with the same message as seek_index_to_bytes.
    VectorWriter file;
    auto w = seek_index_write(file, x);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().message(), c.message) << c.name;
  }
  // A digest is exactly 64 hex digits: 63 are refused, and upper case is accepted.
  EXPECT_EQ(seek_index_hash_from_hex(std::string(63, 'a')).error().message(), "seek index hash is invalid");
  EXPECT_TRUE(seek_index_hash_from_hex(std::string(64, 'A')));
}

// Overwrites 8 bytes in place, lowest byte first, and does not grow the vector, so at + 8 must not
// exceed its size. For example 4194305, which is 0x400001, becomes 01 00 40 00 and four zero
// bytes.
void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(SeekIndex, ParserRefusals) {
  std::vector<std::uint8_t> hashed;
  ASSERT_TRUE(seek_index_to_bytes(empty_zstd_index(true), hashed));
  std::vector<std::uint8_t> hashless;
  ASSERT_TRUE(seek_index_to_bytes(empty_zstd_index(false), hashless));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Added to the length declared to the parser while the bytes stay as they are. A delta of -1
    // on the 157-byte index declares 156; the unsigned addition wraps round to that value.
    std::int64_t length_delta;
    std::string message;
  };
  // Takes the bytes by value, so each case patches its own copy and the shared base stays valid
  // for the next one.
  auto with = [](std::vector<std::uint8_t> b, std::function<void(std::vector<std::uint8_t>&)> f) {
    f(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"magic", with(hashed, [](auto& b) { b[7] = '3'; }), 0, "seek index has an unsupported format"},
      {"partial magic", with(hashed, [](auto& b) { b[0] = 'm'; }), 0, "seek index has an unsupported format"},
      {"raw codec", with(hashed, [](auto& b) { b[8] = 0; }), 0, "seek index codec is unsupported"},
      {"codec 4", with(hashless, [](auto& b) { b[8] = 4; }), 0, "seek index codec is unsupported"},
      {"flags", with(hashless, [](auto& b) { b[9] = 1; }), 0, "seek index contains unsupported integrity flags"},
      {"count 0", with(hashed, [](auto& b) { put_u64(b, 89, 0); }), 0, "seek index chunk count is out of bounds"},
      {"two entries for an empty image", with(hashless, [](auto& b) { put_u64(b, 26, 2); }), 0,
       "seek index chunk count is out of bounds"},
      {"more than the size needs",
       with(hashless,
            [](auto& b) {
              // In the hashless form the original size is at offset 18 and the count at 26. One
              // byte more than a 4194304-byte frame needs 2 entries, so a count of 3 is refused.
              put_u64(b, 18, 4194305);
              put_u64(b, 26, 3);
            }),
       0, "seek index chunk count is out of bounds"},
      {"1,000,001 entries",
       with(hashed,
            [](auto& b) {
              // In the hashed form the original size is at offset 17 and the count at 89. The size
              // here needs exactly 1,000,001 frames, so count and size agree and the refusal comes
              // from the upper limit on the count. The file is also far too short for that many
              // entries, so the count must be checked before the length.
              put_u64(b, 17, 1'000'001ull * 4194304);
              put_u64(b, 89, 1'000'001);
            }),
       0, "seek index chunk count is out of bounds"},
      {"one byte longer", hashed, 1, "seek index length does not match its chunk count"},
      {"one byte shorter", hashed, -1, "seek index length does not match its chunk count"},
      {"hashless one byte longer", hashless, 1, "seek index length does not match its chunk count"},
  };
  for (const auto& c : cases) {
    MemoryReader reader(c.bytes);
    auto r = seek_index_parse(reader, c.bytes.size() + c.length_delta);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A file cut short inside the entries gives the read's own error.
  std::vector<std::uint8_t> cut(hashed.begin(), hashed.end() - 1);
  // The declared length of 157 fits the count of one, so the length check passes and the parser
  // runs out of data in the last digest byte. That is UnexpectedEof, not InvalidData.
  MemoryReader reader(cut);
  auto r = seek_index_parse(reader, hashed.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
}

// An index of `frames` full frames and a last one of `tail` bytes, stored in
// 1000 bytes per frame.
SeekIndex tiled_index(std::uint64_t frames, std::uint32_t tail, bool hashed) {
  SeekIndex x;
  x.hashed = hashed;
  x.codec = ImageFormat::Lz4;
  std::uint64_t s = 0, o = 0;
  // A tail of 0 adds no entry: (3, 0) gives three entries, (3, 1) four and (0, 5) a single short
  // one. Zero frames with a zero tail would give none, which is not a valid index even for an
  // empty image.
  for (std::uint64_t i = 0; i < frames + (tail ? 1 : 0); ++i) {
    SeekIndexEntry e;
    e.stored_offset = s;
    e.stored_len = 1000;
    e.original_offset = o;
    e.original_len = i < frames ? kImageFrameBytes : tail;
    e.has_hash = hashed;
    // Made-up digests are enough, since serializing and checking never see the image data. The
    // entry number in the first byte makes neighbouring entries differ, so a mix-up in their order
    // shows in the comparison.
    if (hashed) e.sha256[0] = static_cast<std::uint8_t>(i);
    s += e.stored_len;
    o += e.original_len;
    x.entries.push_back(e);
  }
  x.stored_size = s;
  x.original_size = o;
  if (hashed) {
    // Two different values, so that swapping them can be noticed.
    x.stored_sha256 = std::string(64, '1');
    x.original_sha256 = std::string(64, '2');
  }
  return x;
}

TEST(SeekIndex, FrameCountFollowsTheDecodedSize) {
  // An empty image still needs one frame.
  EXPECT_EQ(seek_index_frames_needed(0), 1u);
  EXPECT_EQ(seek_index_frames_needed(1), 1u);
  EXPECT_EQ(seek_index_frames_needed(3 * kImageFrameBytes), 3u);
  EXPECT_EQ(seek_index_frames_needed(3 * kImageFrameBytes + 1), 4u);
  // The largest size must round up without overflowing. Adding the frame size less one before
  // dividing would wrap; the right result is 2^42 frames of 2^22 bytes.
  EXPECT_EQ(seek_index_frames_needed(~0ull), (~0ull >> 22) + 1);
  // Covers a size that is an exact multiple of the frame, one that is a single byte over, and one
  // smaller than a frame.
  for (auto [frames, tail] : {std::pair<std::uint64_t, std::uint32_t>{3, 0}, {3, 1}, {0, 5}}) {
    for (bool hashed : {true, false}) {
      const SeekIndex x = tiled_index(frames, tail, hashed);
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(seek_index_to_bytes(x, bytes));
      auto parsed = parse_bytes(bytes);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, x);
      EXPECT_TRUE(seek_index_check_against_metadata(x, metadata_for(x), x.stored_size));
    }
  }
}

TEST(SeekIndex, CheckAgainstMetadataRefusals) {
  struct Case {
    const char* name;
    // The arguments are the index, the metadata and the actual length of the stored image, which
    // the check compares as three separate sources.
    std::function<void(SeekIndex&, ImageMetadata&, std::uint64_t&)> change;
    std::string message;  // empty: accepted
  };
  constexpr const char* kMismatch = "seek index does not match image metadata";
  constexpr const char* kBounds = "seek index contains invalid chunk bounds";
  const std::vector<Case> cases = {
      {"codec", [](SeekIndex& x, ImageMetadata&, std::uint64_t&) { x.codec = ImageFormat::Gzip; }, kMismatch},
      {"stored length", [](SeekIndex&, ImageMetadata&, std::uint64_t& a) { a += 1; }, kMismatch},
      {"metadata stored size", [](SeekIndex&, ImageMetadata& m, std::uint64_t&) { m.stored_size += 1; }, kMismatch},
      {"original size", [](SeekIndex&, ImageMetadata& m, std::uint64_t&) { m.original_size -= 1; }, kMismatch},
      {"hashed index, integrity none",
       [](SeekIndex&, ImageMetadata& m, std::uint64_t&) {
         // Turns the metadata into a consistent hashless form, so the disagreement is with the
         // index, which still carries digests.
         m.version = 2;
         m.integrity_none = true;
         m.original_sha256.clear();
         m.stored_sha256.clear();
       },
       kMismatch},
      {"digests swapped",
       [](SeekIndex& x, ImageMetadata&, std::uint64_t&) { std::swap(x.stored_sha256, x.original_sha256); }, kMismatch},
      {"first offset not 0", [](SeekIndex& x, ImageMetadata&, std::uint64_t&) { x.entries[0].stored_offset = 1; },
       kBounds},
      {"gap in original space",
       [](SeekIndex& x, ImageMetadata&, std::uint64_t&) { x.entries[1].original_offset += 1; }, kBounds},
      {"stored length 0", [](SeekIndex& x, ImageMetadata&, std::uint64_t&) { x.entries[2].stored_len = 0; }, kBounds},
      {"stored length above the bound",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t& a) {
         // The first two entries take 2000 stored bytes. All three stored sizes are raised along
         // with the entry, so the mismatch and coverage rules hold and the per-entry limit alone
         // decides.
         x.entries[2].stored_len = kSeekEntryStoredMaxBytes + 1;
         x.stored_size = m.stored_size = a = 2000 + kSeekEntryStoredMaxBytes + 1;
       },
       kBounds},
      {"stored length at the bound",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t& a) {
         x.entries[2].stored_len = kSeekEntryStoredMaxBytes;
         x.stored_size = m.stored_size = a = 2000 + kSeekEntryStoredMaxBytes;
       },
       ""},
      {"short frame that is not the last",
       [](SeekIndex& x, ImageMetadata&, std::uint64_t&) {
         // Moves one decoded byte from the first frame to the last, which grows from 5 to 6. The
         // entries still join without gaps and the total is unchanged, so what is broken is the
         // rule that every frame but the last is full.
         x.entries[0].original_len -= 1;
         x.entries[1].original_offset -= 1;
         x.entries[2].original_offset -= 1;
         x.entries[2].original_len += 1;
       },
       kBounds},
      {"entry without digest in a hashed index",
       [](SeekIndex& x, ImageMetadata&, std::uint64_t&) { x.entries[1].has_hash = false; }, kBounds},
      {"last frame too long",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t&) {
         // The total is raised to match, so the entries still cover the image exactly and the
         // oversized last frame is the one thing wrong.
         x.entries[2].original_len = kImageFrameBytes + 1;
         x.original_size = m.original_size = 3 * kImageFrameBytes + 1;
       },
       kBounds},
      {"past the decoded end",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t&) { x.original_size = m.original_size = 2 * kImageFrameBytes + 3; },
       "seek index chunk exceeds image bounds"},
      {"past the stored end",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t& a) { x.stored_size = m.stored_size = a = 2500; },
       "seek index chunk exceeds image bounds"},
      {"stops before the decoded end",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t&) { x.original_size = m.original_size = 2 * kImageFrameBytes + 9; },
       "seek index does not cover the complete image"},
      {"stops before the stored end",
       [](SeekIndex& x, ImageMetadata& m, std::uint64_t& a) { x.stored_size = m.stored_size = a = 3001; },
       "seek index does not cover the complete image"},
  };
  for (const auto& c : cases) {
    // Three entries: stored offsets 0, 1000 and 2000 with a total of 3000, and decoded lengths of
    // two full frames plus 5 bytes. The bounds cases rely on these numbers: a decoded end of +3 or
    // a stored end of 2500 cuts into the last entry, while +9 or 3001 leaves bytes uncovered.
    SeekIndex x = tiled_index(2, 5, true);
    ImageMetadata m = metadata_for(x);
    std::uint64_t a = x.stored_size;
    c.change(x, m, a);
    auto r = seek_index_check_against_metadata(x, m, a);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  // A hashless index beside version 1 metadata.
  SeekIndex hashless = tiled_index(1, 0, false);
  // Built from a hashed index of the same shape, so sizes and codec agree and the presence of
  // digests is the one difference.
  ImageMetadata v1 = metadata_for(tiled_index(1, 0, true));
  EXPECT_EQ(seek_index_check_against_metadata(hashless, v1, hashless.stored_size).error().message(), kMismatch);

  // The empty image: one entry of 0 decoded bytes is the only exception.
  SeekIndex empty = empty_zstd_index(false);
  EXPECT_TRUE(seek_index_check_against_metadata(empty, metadata_for(empty), 9));
  // The metadata is rebuilt after this change so both sides say 1 byte. The check then gets past
  // the mismatch rule and refuses the entry of 0 decoded bytes.
  empty.original_size = 1;
  ImageMetadata one = metadata_for(empty);
  EXPECT_EQ(seek_index_check_against_metadata(empty, one, 9).error().message(), kBounds);
}

TEST(SeekIndex, LoadingRefusesAnythingButABoundedRegularFile) {
  test::TempDir dir;
  // The image itself is never created: loading takes the image path, appends .seek and needs that
  // file alone.
  const std::string image = (dir / "disk.dd.zst").string();
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(seek_index_to_bytes(empty_zstd_index(true), bytes));
  test::write_file(dir / "good.seek", std::string(bytes.begin(), bytes.end()));

  auto missing = seek_index_load(image);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // The link points to a valid index, so the refusal is for the link itself and not for its
  // content.
  std::filesystem::create_symlink(dir / "good.seek", image + ".seek");
  EXPECT_EQ(seek_index_load(image).error().message(), "seek index must be a bounded regular file");
  // Each step reuses the same path, so it has to be cleared first. Removing a link leaves its
  // target, and good.seek is needed again at the end.
  std::filesystem::remove(image + ".seek");

  std::filesystem::create_directory(image + ".seek");
  EXPECT_EQ(seek_index_load(image).error().message(), "seek index must be a bounded regular file");
  std::filesystem::remove(image + ".seek");

  // Nothing ever writes to this fifo, so a loader that opened it for reading in blocking mode
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((image + ".seek").c_str(), 0600), 0);
  EXPECT_EQ(seek_index_load(image).error().message(), "seek index must be a bounded regular file");
  std::filesystem::remove(image + ".seek");

  // One byte over the limit; being sparse, the file has the size without the data having to be
  // written.
  test::make_sparse_file(image + ".seek", kSeekIndexFileMaxBytes + 1);
  EXPECT_EQ(seek_index_load(image).error().message(), "seek index must be a bounded regular file");
  std::filesystem::remove(image + ".seek");

  // The same bytes as a regular file load, which shows that the refusals above came from the kind
  // or size of the file.
  std::filesystem::copy_file(dir / "good.seek", image + ".seek");
  auto loaded = seek_index_load(image);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, empty_zstd_index(true));
}

}  // namespace
}  // namespace morva::imaging
