// labels: unit
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/format/partial_seek_index.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The fixtures measure source lengths in whole frames. In a valid index, a frame other than the
// last covers exactly this many source bytes.
constexpr std::uint64_t kFrame = kResumableFrameBytes;

// The file is created if it is missing but not truncated, so a header written beforehand survives.
// O_APPEND is not set and the position starts at 0, so the tests rely on partial_index_append to
// find the end of the file itself.
platform::FileHandle open_rw(const fs::path& path) {
  platform::FileHandle f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(f.is_open());
  return f;
}

// Returns the bytes as they lie in an image file. The transport encoder puts its own header in
// front of the payload, and an image stores the payload alone, so that header is cut off.
std::vector<std::uint8_t> encode_frame(TransportCodec codec, const std::vector<std::uint8_t>& data) {
  auto chunk = transport_chunk_encode(codec, data, 3);
  EXPECT_TRUE(chunk);
  if (codec == TransportCodec::Raw) return data;
  return std::vector<std::uint8_t>(chunk->begin() + helper_protocol::kTransportChunkHeaderBytes, chunk->end());
}

// Fixes the on-disk format byte by byte, because an index left by an interrupted transfer has to
// be readable later. Numbers are little-endian throughout.
TEST(PartialSeekIndex, GoldenHeaderAndRecordBytes) {
  // The 17 bytes are 8 of magic, 1 for the codec and 8 for the source length. The length
  // 0x0102030405060708 is stored lowest byte first, as 08 07 and so on to 01.
  EXPECT_EQ(partial_index_header_bytes(true, TransportCodec::Zstd, 0x0102030405060708ull),
            std::string("MVSPART1\x02\x08\x07\x06\x05\x04\x03\x02\x01", 17));
  // The magic shows whether the records carry hashes: MVSPART1 with them, MVSPART2 without. The
  // explicit length 17 is needed because the literal contains zero bytes, at which a plain
  // conversion to string would stop.
  EXPECT_EQ(partial_index_header_bytes(false, TransportCodec::Raw, 5), std::string("MVSPART2\x00\x05\0\0\0\0\0\0\0", 17));

  TempDir dir;
  platform::FileHandle f = open_rw(dir / "p");
  PartialIndexEntry e{.stored_offset = 0x11, .stored_len = 0x2233, .original_offset = 0x44, .original_len = 0x55667788};
  Sha256Digest frame{}, stored{};
  frame.fill(0xAA);
  stored.fill(0xBB);
  // No header is written first, so the file shows exactly what an append adds. The same entry is
  // appended in both forms to compare them.
  ASSERT_TRUE(partial_index_append(f, e, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(partial_index_append(f, e, frame, stored, true));
  const std::string bytes = test::read_file(dir / "p");
  const std::string hashless("\x11\0\0\0\0\0\0\0" "\x33\x22\0\0\0\0\0\0" "\x44\0\0\0\0\0\0\0" "\x88\x77\x66\x55", 28);
  // A record without hashes is 8 + 8 + 8 + 4 = 28 bytes. Two SHA-256 digests of 32 bytes bring the
  // hashed form to 92.
  ASSERT_EQ(bytes.size(), 28u + 92u);
  EXPECT_EQ(bytes.substr(0, 28), hashless);
  EXPECT_EQ(bytes.substr(28, 28), hashless);
  // The second record starts at 28 and its fixed part ends at 56. The frame hash fills 56 to 87
  // and the stored hash 88 to 119, and the different fill bytes reveal a swap.
  EXPECT_EQ(bytes.substr(56, 32), std::string(32, '\xAA'));
  EXPECT_EQ(bytes.substr(88, 32), std::string(32, '\xBB'));

  // When hashes are asked for, both are required. A record short of one digest would shift all
  // records after it, since the reader relies on a fixed record size.
  EXPECT_EQ(partial_index_append(f, e, std::nullopt, stored, true).error().message(),
            "partial index is missing a frame hash");
  EXPECT_EQ(partial_index_append(f, e, frame, std::nullopt, true).error().message(),
            "partial index is missing a stored hash");
}

// An index file built from a list of (stored_len, original_len) records.
struct IndexFixture {
  TempDir dir;
  // Members are initialised in the order of their declaration, so `dir` has to stay above `path`,
  // which is built from it.
  fs::path path = dir / "image.seek.partial";
  // Callers give lengths alone and the offsets are running sums, so records made here have no
  // gaps. For {10, F} and {20, F} the second record starts at stored offset 10 and original offset
  // F.
  platform::FileHandle make(bool hashed, TransportCodec codec, std::uint64_t source_length,
                            const std::vector<std::pair<std::uint64_t, std::uint32_t>>& records) {
    // The header is written before the handle is opened, and the records then follow it through
    // that handle.
    write_file(path, partial_index_header_bytes(hashed, codec, source_length));
    platform::FileHandle f = open_rw(path);
    std::uint64_t so = 0, oo = 0;
    // One digest serves for all records. partial_index_read is given the index file and no image,
    // so it has no data to compare digests with.
    Sha256Digest h{};
    for (auto [stored_len, original_len] : records) {
      PartialIndexEntry e{.stored_offset = so, .stored_len = stored_len, .original_offset = oo,
                          .original_len = original_len};
      EXPECT_TRUE(partial_index_append(f, e, h, h, hashed));
      so += stored_len;
      oo += original_len;
    }
    return f;
  }
};

// The file_ fields and the records describe what is written to the index; the read_ and committed_
// fields describe what the reader is told to expect. A row fails when the two sides do not fit
// together.
TEST(PartialSeekIndex, ReaderTable) {
  const auto Z = TransportCodec::Zstd;
  struct Case {
    const char* what;
    bool file_hashed;
    TransportCodec file_codec;
    std::uint64_t file_source;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> records;
    bool read_hashed;
    std::uint64_t committed_source, committed_output;
    std::string error;  // empty: accepted
    std::size_t entries;
  };
  const std::uint32_t F = static_cast<std::uint32_t>(kFrame);
  // Records past the committed position are dropped: with 2 * kFrame and 20 committed, the third
  // {10, F} is not returned. Too few records are an error. A short frame is allowed at the end of
  // the source but not in the middle. An empty source may still have one frame, here of 9 stored
  // bytes.
  const std::vector<Case> cases = {
      {"fresh header only", true, Z, 3 * kFrame, {}, true, 0, 0, "", 0},
      {"three records, two committed", true, Z, 3 * kFrame, {{10, F}, {10, F}, {10, F}}, true, 2 * kFrame, 20, "", 2},
      {"8 MiB + 1 needs three", false, Z, 2 * kFrame + 1, {{10, F}, {10, F}, {1, 1}}, false, 2 * kFrame + 1, 21, "", 3},
      {"short frame in the middle", true, Z, 3 * kFrame, {{10, F}, {10, F - 1}, {10, F}}, true, 3 * kFrame, 30,
       "partial image index contains invalid offsets", 0},
      {"stored length 0", true, Z, kFrame, {{0, F}}, true, kFrame, 0, "partial image index contains invalid offsets", 0},
      {"stored length too big", true, Z, kFrame, {{kResumableStoredFrameMaxBytes + 1, F}}, true, kFrame,
       kResumableStoredFrameMaxBytes + 1, "partial image index contains invalid offsets", 0},
      {"hashless where hashed expected", false, Z, kFrame, {}, true, 0, 0,
       "partial image index has the wrong format or source length", 0},
      {"another codec", true, TransportCodec::Lz4, kFrame, {}, true, 0, 0,
       "partial image index has the wrong format or source length", 0},
      {"another source length", true, Z, kFrame + 1, {}, true, 0, 0,
       "partial image index has the wrong format or source length", 0},
      {"fewer records than committed", true, Z, 3 * kFrame, {{10, F}}, true, 2 * kFrame, 20,
       "partial image index is shorter than its committed records", 0},
      {"records past the source", true, Z, kFrame - 5, {{10, F}}, true, kFrame - 5, 10,
       "partial index exceeds declared source length", 0},
      {"empty source frame", true, Z, 0, {{9, 0}}, true, 0, 9, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexFixture fx;
    platform::FileHandle f = fx.make(c.file_hashed, c.file_codec, c.file_source, c.records);
    // One row needs the reader's source length to differ from the one in the file. The conversion
    // to std::string matters, because comparing two char pointers would compare addresses and not
    // text.
    const std::uint64_t read_source = c.what == std::string("another source length") ? kFrame : c.file_source;
    auto r = partial_index_read(f, Z, read_source, c.committed_source, c.committed_output, c.read_hashed);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->entries.size(), c.entries);
      // The stored hashes run parallel to the entries even when the file has none, so the same
      // index can be used in both lists.
      EXPECT_EQ(r->stored_hashes.size(), c.entries);
      if (!r->entries.empty()) {
        // The last entry returned has to end exactly at the committed source position, which shows
        // that the cut was made on a frame boundary.
        EXPECT_EQ(r->entries.back().original_offset + r->entries.back().original_len, c.committed_source);
        EXPECT_EQ(r->entries[0].has_hash, c.read_hashed);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    }
  }
}

TEST(PartialSeekIndex, SizeBounds) {
  IndexFixture fx;
  // These 8 bytes are a correct magic but less than the 17-byte header, so the file is refused for
  // its size before any field can be read.
  write_file(fx.path, "MVSPART1");
  platform::FileHandle f = open_rw(fx.path);
  EXPECT_EQ(partial_index_read(f, TransportCodec::Zstd, 0, 0, 0, true).error().message(),
            "partial image index size is out of bounds");
  platform::FileHandle big = fx.make(false, TransportCodec::Zstd, kFrame, {});
  // Grows the file to 28,000,018 bytes, one more than a header and a million records without
  // hashes. Extending it with ftruncate avoids writing that much data.
  ASSERT_EQ(::ftruncate(big.fd(), 17 + 28 * 1'000'000 + 1), 0);
  EXPECT_EQ(partial_index_read(big, TransportCodec::Zstd, kFrame, 0, 0, false).error().message(),
            "partial image index size is out of bounds");
}

// Counts the leading frames that the journal offsets cover. It works on entries in memory, so it
// can be tested without files.
TEST(PartialSeekIndex, CommittedFrameCount) {
  const std::uint32_t F = static_cast<std::uint32_t>(kFrame);
  // Builds entries without gaps from pairs of stored and original length, with the same running
  // sums as the file fixture.
  auto entries = [&](std::vector<std::pair<std::uint64_t, std::uint32_t>> recs) {
    std::vector<PartialIndexEntry> out;
    std::uint64_t so = 0, oo = 0;
    for (auto [s, o] : recs) {
      out.push_back({.stored_offset = so, .stored_len = s, .original_offset = oo, .original_len = o});
      so += s;
      oo += o;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<PartialIndexEntry> entries;
    // The rows fill this in the order source length, committed source offset, committed output
    // offset.
    CommittedOffsets offsets;
    std::string error;
    std::size_t count;
  };
  // Both offsets have to meet at a frame boundary. After two frames the source stands at 2 *
  // kFrame and the output at 10 + 20 = 30, so 31 is refused. kFrame + 7 lies inside the second
  // frame and matches no boundary. For an empty source the one frame counts when its stored length
  // equals the committed output, 9 but not 8.
  const std::vector<Case> cases = {
      {"nothing yet", {}, {3 * kFrame, 0, 0}, "", 0},
      {"two of three", entries({{10, F}, {20, F}, {5, F}}), {3 * kFrame, 2 * kFrame, 30}, "", 2},
      {"output differs", entries({{10, F}, {20, F}}), {3 * kFrame, 2 * kFrame, 31},
       "partial image index output offset does not match journal", 0},
      {"inside a frame", entries({{10, F}, {20, F}}), {3 * kFrame, kFrame + 7, 30},
       "partial image index is missing a committed frame", 0},
      {"entries run out", entries({{10, F}}), {3 * kFrame, 2 * kFrame, 30},
       "partial image index is missing a committed frame", 0},
      {"empty source, no frame", {}, {0, 0, 0}, "", 0},
      {"empty source frame", entries({{9, 0}}), {0, 0, 9}, "", 1},
      {"empty source frame length differs", entries({{9, 0}}), {0, 0, 8},
       "empty image checkpoint does not match its frame index", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = partial_index_committed_frames(c.entries, c.offsets);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.count);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Two committed zstd frames in an image file; one stored byte flipped is caught
// with the stored hash (MVSPART1) and by the decode check without it (MVSPART2).
TEST(PartialSeekIndex, PrefixVerifyCatchesAFlippedStoredByte) {
  TempDir dir;
  const fs::path image_path = dir / "a.img.zst.incomplete";
  // One full frame and a short last one of 1000 bytes, the shape that a source longer than one
  // frame leaves at its end.
  std::vector<std::vector<std::uint8_t>> sources = {
      std::vector<std::uint8_t>(kFrame, 7),
      std::vector<std::uint8_t>(1000, 9),
  };
  // Breaks up the constant fill at intervals of 4093 bytes, keeping the low 8 bits of the
  // position: index 4093 becomes 253. The short source is changed at index 0 alone.
  for (auto& s : sources)
    for (std::size_t i = 0; i < s.size(); i += 4093) s[i] = static_cast<std::uint8_t>(i);
  std::string image_bytes;
  std::vector<PartialIndexEntry> entries;
  std::vector<StoredHash> hashes;
  std::uint64_t oo = 0;
  for (auto& s : sources) {
    auto stored = encode_frame(TransportCodec::Zstd, s);
    // The entry has to be added before the frame is appended, because image_bytes.size() is its
    // stored offset at this moment. The digest in the entry covers the decoded data; the list of
    // stored hashes covers the compressed bytes.
    entries.push_back({.stored_offset = image_bytes.size(), .stored_len = stored.size(), .original_offset = oo,
                       .original_len = static_cast<std::uint32_t>(s.size()), .has_hash = true, .sha256 = sha256(s)});
    hashes.push_back(sha256(stored));
    image_bytes.append(stored.begin(), stored.end());
    oo += s.size();
  }
  write_file(image_path, image_bytes);
  platform::FileHandle image = open_rw(image_path);
  // The committed source position is kFrame + 1000, and the committed output position is the
  // length of the whole image file.
  const std::uint64_t cs = oo, co = image_bytes.size();
  ASSERT_TRUE(incomplete_prefix_verify(image, entries, 2, hashes, cs, co, TransportCodec::Zstd));
  // The pair holds the digest of the decoded source first and that of the stored file second. The
  // first can only come from decoding the frames, so both are compared with values computed from
  // the original buffers.
  auto digests = image_file_hashes_compute(image, entries, TransportCodec::Zstd, co);
  ASSERT_TRUE(digests);
  std::vector<std::uint8_t> all(sources[0]);
  all.insert(all.end(), sources[1].begin(), sources[1].end());
  EXPECT_EQ(digests->first, sha256_digest_hex(sha256(all)));
  EXPECT_EQ(digests->second, sha256_digest_hex(sha256(image_bytes)));

  // One frame is announced while the offsets cover two, so the count and the journal disagree
  // although the data is intact.
  EXPECT_EQ(incomplete_prefix_verify(image, entries, 1, hashes, cs, co, TransportCodec::Zstd).error().message(),
            "partial image index does not match journal offsets");

  // Flip a byte in the middle of the second frame's stored bytes.
  std::string flipped = image_bytes;
  // The flip is in the second frame, so the first one still verifies and the check has to go
  // through all committed frames to find it.
  flipped[entries[1].stored_offset + entries[1].stored_len / 2] ^= 0x40;
  // `image` was opened before this rewrite and is used again below, so the test depends on
  // write_file changing the same file and not putting a new one in its place.
  write_file(image_path, flipped);
  EXPECT_EQ(incomplete_prefix_verify(image, entries, 2, hashes, cs, co, TransportCodec::Zstd).error().message(),
            "incomplete image prefix hash does not match its journal");
  // MVSPART2 keeps no hashes: the decoder (or the decoded length) catches it.
  std::vector<PartialIndexEntry> hashless = entries;
  for (auto& e : hashless) e.has_hash = false;
  // The list needs one element per frame even when no stored hash is known; an empty element means
  // that there is nothing to compare.
  std::vector<StoredHash> none(2);
  auto r = incomplete_prefix_verify(image, hashless, 2, none, cs, co, TransportCodec::Zstd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  // Without the stored hash but with the frame's digest: the digest check.
  write_file(image_path, image_bytes);
  std::string tail_flip = image_bytes;
  tail_flip[entries[1].stored_offset + entries[1].stored_len / 2] ^= 0x40;
  write_file(image_path, tail_flip);
  auto r2 = incomplete_prefix_verify(image, entries, 2, none, cs, co, TransportCodec::Zstd);
  ASSERT_FALSE(r2);
  // The kind is checked and not the message, because damaged data may already be rejected by the
  // decoder before the frame's digest is compared.
  EXPECT_EQ(r2.error().kind(), ErrorKind::InvalidData);

  // Cuts off one byte. The content still has the flipped bit and the stored hashes are passed in,
  // yet the length is reported, so the size is checked before any hash.
  ASSERT_EQ(::ftruncate(image.fd(), static_cast<off_t>(co - 1)), 0);
  EXPECT_EQ(incomplete_prefix_verify(image, entries, 2, hashes, cs, co, TransportCodec::Zstd).error().message(),
            "incomplete image is shorter than its committed prefix");
  EXPECT_EQ(image_file_hashes_compute(image, entries, TransportCodec::Zstd, co).error().message(),
            "incomplete image is shorter than expected");
}

// Raw frames have no decoder that could notice damage, and no stored hash is given here. The
// digest of the frame is the one check left that can find a changed byte.
TEST(PartialSeekIndex, RawFrameWithDecodedHash) {
  TempDir dir;
  std::string bytes(5000, 'r');
  write_file(dir / "raw", bytes);
  platform::FileHandle f = open_rw(dir / "raw");
  std::vector<PartialIndexEntry> e = {{.stored_offset = 0, .stored_len = 5000, .original_offset = 0,
                                       .original_len = 5000, .has_hash = true, .sha256 = sha256(bytes)}};
  std::vector<StoredHash> none(1);
  ASSERT_TRUE(incomplete_prefix_verify(f, e, 1, none, 5000, 5000, TransportCodec::Raw));
  // The length stays 5000, so of the two causes named in the message it must be the SHA-256 that
  // fails.
  bytes[10] = 'x';
  write_file(dir / "raw", bytes);
  EXPECT_EQ(incomplete_prefix_verify(f, e, 1, none, 5000, 5000, TransportCodec::Raw).error().message(),
            "image frame failed decoded length or SHA-256 validation");
}

// The index lives in a folder named after the transfer identifier, and the identifier is checked
// before it becomes part of a path.
TEST(PartialSeekIndex, PlaceOfTheFile) {
  TempDir dir;
  // A valid identifier has 32 hexadecimal characters. Capital letters are accepted and kept as
  // they are in the path.
  const std::string id = "0123456789ABCDEF0123456789abcdef";
  auto p = partial_index_path(dir.path(), id);
  ASSERT_TRUE(p) << p.error().message();  // the folder need not exist
  EXPECT_EQ(*p, dir.path() / id / "image.seek.partial");
  // The first value is one character short; the second has the right length but ends in a letter
  // that is not hexadecimal.
  for (std::string bad : {std::string(31, 'a'), std::string(31, 'a') + "g"}) {
    EXPECT_EQ(partial_index_path(dir.path(), bad).error().message(), "invalid transfer-local filename");
    // This callback reports a failure if it runs at all. A bad identifier has to be refused before
    // anything is done with the folder it would name.
    auto never = [](const fs::path&) -> Result<bool> {
      ADD_FAILURE() << "folder touched";
      return true;
    };
    EXPECT_EQ(transfer_state_dir_open(dir.path(), bad, never).error().message(), "invalid transfer identifier");
  }
  fs::create_directory(dir / "real");
  // A link is refused both as the base folder and, further down, as the folder of the transfer
  // itself, even though each points to a real directory.
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(partial_index_path(dir / "link", id).error().message(), "transfer state path contains a symlink");
  // Creating the link works because partial_index_path has only computed a path with this name and
  // made no folder.
  fs::create_directory_symlink(dir / "real", dir / id);
  EXPECT_EQ(partial_index_path(dir.path(), id).error().message(), "transfer state path contains a symlink");
}

}  // namespace
}  // namespace morva::imaging
