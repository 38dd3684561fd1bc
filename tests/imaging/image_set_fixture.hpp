// Image sets for the read-path tests: an image file made of independently
// compressed 4 MiB frames (or raw bytes) with the sidecars the options ask for,
// written with the formats' own writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/seek_index.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

using Bytes = std::vector<std::uint8_t>;

// Compressible, but every 4 KiB page differs.
inline Bytes image_sample(std::size_t n, unsigned seed = 5) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < n; ++i) {
    // Steps the generator once per 32 bytes; the unsigned arithmetic wraps by definition, so the
    // same n and seed give the same bytes.
    if (i % 32 == 0) x = x * 1103515245u + 12345u;
    // Each 32-byte group holds 24 letters from 'A' to 'W' and then the four bytes of x twice.
    // Adding the page number shifts the letters: offset 0 gives 'A', while offset 4096 gives (1 +
    // 4096) % 23 = 3, a 'D'.
    out[i] = static_cast<std::uint8_t>(i % 32 < 24 ? 'A' + (i / 4096 + i) % 23 : x >> ((i % 4) * 8));
  }
  return out;
}

struct ImageSetOptions {
  imaging::ImageFormat format = imaging::ImageFormat::Zstandard;
  bool metadata = true;
  // Writes version 2 metadata that carries neither digest.
  bool integrity_none = false;
  // Has no effect for Raw, which never gets an index file.
  bool seek = true;
  bool hashed_index = true;
  bool manifest = false;  // ".sha256" with the stored digest
};

// What make_image_set produced, kept in memory. The index and metadata are filled in even when the
// options leave their files out, so a test can still compare against them or write altered ones.
struct ImageSet {
  std::filesystem::path image;
  Bytes stored;
  Bytes original;
  imaging::SeekIndex index;
  imaging::ImageMetadata metadata;
};

inline Bytes frame_encode(imaging::ImageFormat f, std::span<const std::uint8_t> in) {
  switch (f) {
    case imaging::ImageFormat::Gzip: return *gzip_member_encode(in);
    case imaging::ImageFormat::Zstandard: return *zstd_frame_encode(in);
    case imaging::ImageFormat::Lz4: return *lz4_frame_encode(in);
    case imaging::ImageFormat::Raw: break;
  }
  return Bytes(in.begin(), in.end());
}

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline ImageSet make_image_set(const std::filesystem::path& image, const Bytes& data, const ImageSetOptions& o) {
  ImageSet set;
  set.image = image;
  set.original = data;
  if (o.format == imaging::ImageFormat::Raw) {
    set.stored = data;
  } else {
    std::size_t off = 0;
    // The body runs before the test, so empty data still yields one frame and one index entry of
    // length 0.
    do {
      const std::size_t len = std::min<std::size_t>(imaging::kImageFrameBytes, data.size() - off);
      auto part = std::span(data).subspan(off, len);
      Bytes frame = frame_encode(o.format, part);
      imaging::SeekIndexEntry e;
      // Taken before the frame is appended, so the current size of stored is where this frame
      // begins.
      e.stored_offset = set.stored.size();
      e.stored_len = frame.size();
      e.original_offset = off;
      e.original_len = static_cast<std::uint32_t>(len);
      e.has_hash = o.hashed_index;
      // The hash covers the uncompressed part, not the encoded frame.
      if (o.hashed_index) e.sha256 = sha256(part);
      set.index.entries.push_back(e);
      set.stored.insert(set.stored.end(), frame.begin(), frame.end());
      off += len;
    } while (off < data.size());
  }
  const std::string stored_sha = sha256_digest_hex(sha256(set.stored));
  const std::string original_sha = sha256_digest_hex(sha256(data));
  write_file(image, as_text(set.stored));

  set.metadata.version = o.integrity_none ? 2 : 1;
  set.metadata.integrity_none = o.integrity_none;
  set.metadata.compression = o.format;
  set.metadata.original_size = data.size();
  set.metadata.stored_size = set.stored.size();
  if (!o.integrity_none) {
    set.metadata.original_sha256 = original_sha;
    set.metadata.stored_sha256 = stored_sha;
  }
  set.metadata.created_unix_seconds = 1767225600;
  if (o.metadata) write_file(image.string() + ".meta.ini", imaging::image_metadata_to_text(set.metadata));

  // An index for Raw has no entries and is not written; it only carries Zstandard as its codec.
  set.index.codec = o.format == imaging::ImageFormat::Raw ? imaging::ImageFormat::Zstandard : o.format;
  set.index.hashed = o.hashed_index;
  set.index.stored_size = set.stored.size();
  set.index.original_size = data.size();
  if (o.hashed_index) {
    set.index.stored_sha256 = stored_sha;
    set.index.original_sha256 = original_sha;
  }
  if (o.seek && o.format != imaging::ImageFormat::Raw) {
    std::vector<std::uint8_t> bytes;
    // The expectation records a failure but does not stop, since this function returns a value and
    // a fatal assertion needs a void one.
    EXPECT_TRUE(imaging::seek_index_to_bytes(set.index, bytes));
    write_file(image.string() + ".seek", as_text(bytes));
  }
  // Holds just the digest and a line feed, without a file name, and is available even when
  // integrity_none keeps the digest out of the metadata.
  if (o.manifest) write_file(image.string() + ".sha256", stored_sha + "\n");
  return set;
}

}  // namespace morva::test
