// The `.seek` sidecar of a compressed image: one entry per 4 MiB frame with
// its place in the stored file and in the decoded content.
//
// Two little-endian layouts, told apart by their magic: "MVSEEK01" carries the
// two whole-image digests and one SHA-256 per frame, "MVSEEK02" carries none.
// In both the stored size comes before the original size, and the stored
// file's digest before the decoded content's. The parser checks the header and
// the length only; seek_index_check_against_metadata checks the entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "imaging/format/byte_stream.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/image_metadata.hpp"

namespace morva::imaging {

inline constexpr std::uint64_t kImageFrameBytes = 4'194'304;
inline constexpr std::uint64_t kSeekEntryStoredMaxBytes = 4'259'840;
inline constexpr std::uint64_t kSeekIndexMaxEntries = 1'000'000;
inline constexpr std::uint64_t kSeekIndexFileMaxBytes = 67'108'864;
inline constexpr std::uint64_t kSeekHashedHeaderBytes = 97;
inline constexpr std::uint64_t kSeekHashedEntryBytes = 60;
inline constexpr std::uint64_t kSeekHashlessHeaderBytes = 34;
inline constexpr std::uint64_t kSeekHashlessEntryBytes = 28;

struct SeekIndexEntry {
  std::uint64_t stored_offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t original_offset = 0;
  std::uint32_t original_len = 0;
  bool has_hash = false;
  Sha256Digest sha256{};  // of the decoded frame; meaningless without has_hash

  bool operator==(const SeekIndexEntry&) const = default;
};

struct SeekIndex {
  std::string stored_sha256;    // empty for a hashless index
  std::string original_sha256;  // empty for a hashless index
  std::vector<SeekIndexEntry> entries;
  std::uint64_t stored_size = 0;
  std::uint64_t original_size = 0;
  bool hashed = true;
  ImageFormat codec = ImageFormat::Zstandard;

  bool operator==(const SeekIndex&) const = default;
};

// Writes the index in its layout; a raw codec, a hashless index with digests
// and a hashed entry without one are refused.
Status seek_index_write(ByteWriter& file, const SeekIndex& index);
// The same bytes appended to `out`.
Status seek_index_to_bytes(const SeekIndex& index, std::vector<std::uint8_t>& out);

// Loads image_path + ".seek": a bounded regular file, not followed through a
// link, whose size does not change while it is opened.
Result<SeekIndex> seek_index_load(const std::string& image_path);

// Parses from `reader`, positioned at the file's start; `length` is the file's
// length.
Result<SeekIndex> seek_index_parse(ByteReader& reader, std::uint64_t length);

// Ties the index to the image's metadata and the stored file's actual length,
// and checks that the entries tile both spaces exactly.
Status seek_index_check_against_metadata(const SeekIndex& index, const ImageMetadata& metadata,
                                         std::uint64_t stored_length);

// Exactly 64 hexadecimal characters; "seek index hash is invalid" otherwise.
Result<Sha256Digest> seek_index_hash_from_hex(std::string_view hex);

// The number of 4 MiB frames that `original_size` bytes need (1 for 0 bytes).
std::uint64_t seek_index_frames_needed(std::uint64_t original_size);

}  // namespace morva::imaging
