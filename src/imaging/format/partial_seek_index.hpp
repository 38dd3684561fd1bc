// The partial seek index "image.seek.partial": the durable, append-only list
// of the frames a resumable image has written into its ".incomplete" file.
//
//   offset 0   magic "MVSPART1" (records carry SHA-256 values) or "MVSPART2"
//   offset 8   codec byte (0 raw, 1 gzip, 2 zstandard, 3 lz4)
//   offset 9   source_length, u64 little-endian
//   offset 17  records, 92 bytes ("MVSPART1") or 28 bytes ("MVSPART2") each:
//              stored_offset u64, stored_length u64, original_offset u64,
//              original_length u32, then for "MVSPART1" the frame's decoded
//              SHA-256 and the SHA-256 of its stored bytes.
//
// Only the records the transfer journal declares committed are read; records
// appended after the last checkpoint may follow and are ignored (the resume
// cuts them away). The reader is strict: the count to read comes from the
// journal and is checked against the file length before anything is
// allocated, and the records must tile the stored and the source space from
// zero without gaps.
//
// Not here: creating and cutting the file (resumable_image), the published
// image's sidecar checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

// The stored frames use the transport chunk's codec bytes and decoder.
using helper_protocol::stored_frame_decode;
using helper_protocol::TransportCodec;

inline constexpr std::string_view kPartialIndexMagicHashed = "MVSPART1";
inline constexpr std::string_view kPartialIndexMagicHashless = "MVSPART2";
inline constexpr std::uint64_t kPartialIndexHeaderBytes = 17;
inline constexpr std::uint64_t kPartialIndexHashedRecordBytes = 92;
inline constexpr std::uint64_t kPartialIndexHashlessRecordBytes = 28;
inline constexpr std::uint64_t kPartialIndexMaxRecords = 1'000'000;
inline constexpr std::uint64_t kResumableFrameBytes = 4'194'304;
inline constexpr std::uint64_t kResumableStoredFrameMaxBytes = 4'259'840;
inline constexpr std::string_view kPartialIndexFileName = "image.seek.partial";

// One frame of the image: where its stored bytes lie and which source bytes
// they hold; `sha256` is the decoded frame's digest when `has_hash` is set.
// The fields are those of the `.seek` entry the published index is built from.
struct PartialIndexEntry {
  std::uint64_t stored_offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t original_offset = 0;
  std::uint32_t original_len = 0;
  bool has_hash = false;
  Sha256Digest sha256{};
  bool operator==(const PartialIndexEntry&) const = default;
};

using StoredHash = std::optional<Sha256Digest>;

struct PartialIndexRecords {
  std::vector<PartialIndexEntry> entries;
  std::vector<StoredHash> stored_hashes;  // parallel to entries
};

// The committed offsets the checks compare with (the journal's counters).
struct CommittedOffsets {
  std::uint64_t total_source_bytes = 0;
  std::uint64_t committed_source_bytes = 0;
  std::uint64_t committed_output_bytes = 0;
};

// Creates the transfer folder when missing (the folder rule is the transfer
// store's: a real directory, not a link).
using RealDirectoryRule = std::function<Result<bool>(const std::filesystem::path&)>;

// `root`/`id`, made a real directory. Failures: "invalid transfer identifier"
// (invalid data); the path-rule and folder-rule errors.
Result<std::filesystem::path> transfer_state_dir_open(const std::filesystem::path& root, std::string_view id,
                                                      const RealDirectoryRule& require_real_directory);

// `root`/`id`/"image.seek.partial"; the folder need not exist, but every
// existing component must be a real directory. Failure: "invalid
// transfer-local filename" (invalid data); the path-rule errors.
Result<std::filesystem::path> partial_index_path(const std::filesystem::path& root, std::string_view id);

std::string partial_index_header_bytes(bool hashed, TransportCodec codec, std::uint64_t source_length);

// Appends one record at the end of the file (no flush). Failures: "partial
// index is missing a frame hash", "partial index is missing a stored hash".
Status partial_index_append(const platform::FileHandle& file, const PartialIndexEntry& record,
                            const std::optional<Sha256Digest>& frame_sha256,
                            const std::optional<Sha256Digest>& stored_sha256, bool hashed);

Result<PartialIndexRecords> partial_index_read(const platform::FileHandle& file, TransportCodec codec,
                                               std::uint64_t source_length, std::uint64_t committed_source_bytes,
                                               std::uint64_t committed_output_bytes, bool hashed);

Result<std::size_t> partial_index_committed_frames(std::span<const PartialIndexEntry> entries,
                                                   const CommittedOffsets& offsets);

Status committed_frame_verify(const platform::FileHandle& image, const PartialIndexEntry& entry,
                              const StoredHash& stored_hash, TransportCodec codec);

Status incomplete_prefix_verify(const platform::FileHandle& image, std::span<const PartialIndexEntry> entries,
                                std::size_t committed_frames, std::span<const StoredHash> stored_hashes,
                                std::uint64_t committed_source_bytes, std::uint64_t committed_output_bytes,
                                TransportCodec codec);

// (source SHA-256, stored SHA-256) of an image file in lower-case hex, the source one
// by decoding every entry's frame. Failure: "incomplete image is shorter than
// expected".
Result<std::pair<std::string, std::string>> image_file_hashes_compute(const platform::FileHandle& image,
                                                                      std::span<const PartialIndexEntry> entries,
                                                                      TransportCodec codec,
                                                                      std::uint64_t stored_length);

// Exactly `length` bytes at `offset` (a short file is unexpected end of data).
Result<std::vector<std::uint8_t>> file_read_range(const platform::FileHandle& file, std::uint64_t offset,
                                                  std::uint64_t length);

}  // namespace morva::imaging
