/*
 * Encodes, appends, reads back and checks the list of frames that lets an interrupted image be
 * resumed. On the writing side the header bytes come first and partial_index_append adds one
 * record per frame. On the reading side partial_index_read turns the committed records into
 * entries, partial_index_committed_frames matches them to the journal's counters, and
 * incomplete_prefix_verify rereads and decodes those frames from the image.
 * image_file_hashes_compute then derives digests over a whole image from the same entries. Reads
 * use explicit offsets and leave the file position alone, while appending moves it to the end.
 */
#include "imaging/format/partial_seek_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/byte_order.hpp"
#include "platform/file_paths.hpp"

namespace morva::imaging {
namespace {

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Exactly 32 hex digits of either case. That leaves no room for a separator or "..", so the
// identifier can be joined to the root as a single path component.
bool transfer_id_valid(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Lowest byte first, whatever the host's byte order, matching load_le_u64 and load_le_u32 on the
// reading side. As a u32, 4,194,304 (0x00400000) becomes the bytes 00 00 40 00.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t record_bytes(bool hashed) {
  return hashed ? kPartialIndexHashedRecordBytes : kPartialIndexHashlessRecordBytes;
}

// Repeats pread until the span is full or the file ends, keeping what has already arrived when a
// call is interrupted or returns fewer bytes. A count below out.size() therefore means the end of
// the file, and each caller decides which error that is.
Result<std::size_t> read_at(const platform::FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

Result<std::vector<std::uint8_t>> file_read_range(const platform::FileHandle& file, std::uint64_t offset,
                                                  std::uint64_t length) {
  // The buffer is allocated at full length before the read, so a length taken from an index should
  // be bounded first, as committed_frame_verify does. A length of zero returns an empty vector
  // without touching the file.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  const std::size_t got = MORVA_TRY(read_at(file, offset, out));
  if (got != out.size()) return fail(ErrorKind::UnexpectedEof, "image file ended inside a frame");
  return out;
}

Result<std::filesystem::path> transfer_state_dir_open(const std::filesystem::path& root, std::string_view id,
                                                      const RealDirectoryRule& require_real_directory) {
  // The identifier is checked before it becomes part of a path, and the root is checked for links
  // before the folder rule runs, since that rule may create the folder beneath it.
  if (!transfer_id_valid(id)) return fail(invalid_data("invalid transfer identifier"));
  MORVA_CHECK(platform::path_reject_symlink_components(root));
  const std::filesystem::path folder = root / std::string(id);
  MORVA_CHECK(require_real_directory(folder));
  return folder;
}

Result<std::filesystem::path> partial_index_path(const std::filesystem::path& root, std::string_view id) {
  if (!transfer_id_valid(id)) return fail(invalid_data("invalid transfer-local filename"));
  for (char c : kPartialIndexFileName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return fail(invalid_data("invalid transfer-local filename"));
  }
  const std::filesystem::path folder = root / std::string(id);
  // The folder itself may not exist yet: then its parent is what must hold.
  struct stat st {};
  // lstat sees a link at the folder's own name, even a dangling one, so such a link goes to the
  // component check instead of passing for a missing folder.
  if (::lstat(folder.c_str(), &st) == 0) {
    MORVA_CHECK(platform::path_reject_symlink_components(folder));
  } else if (errno == ENOENT) {
    MORVA_CHECK(platform::path_reject_symlink_components(root));
  } else {
    return fail_errno(errno);
  }
  return folder / kPartialIndexFileName;
}

// The result is 17 bytes: 8 of magic, 1 of codec and 8 of source length. partial_index_read
// compares all three, so an index can't be resumed with another codec, source length or record
// kind.
std::string partial_index_header_bytes(bool hashed, TransportCodec codec, std::uint64_t source_length) {
  std::string out(hashed ? kPartialIndexMagicHashed : kPartialIndexMagicHashless);
  out.push_back(static_cast<char>(codec));
  put_u64(out, source_length);
  return out;
}

// `hashed` must agree with the magic in the file's header, because the record size follows from
// it: 8 + 8 + 8 + 4 = 28 bytes, plus two 32-byte digests for 92. A missing digest is refused
// before anything is written.
Status partial_index_append(const platform::FileHandle& file, const PartialIndexEntry& record,
                            const std::optional<Sha256Digest>& frame_sha256,
                            const std::optional<Sha256Digest>& stored_sha256, bool hashed) {
  std::string bytes;
  bytes.reserve(kPartialIndexHashedRecordBytes);
  put_u64(bytes, record.stored_offset);
  put_u64(bytes, record.stored_len);
  put_u64(bytes, record.original_offset);
  put_u32(bytes, record.original_len);
  if (hashed) {
    if (!frame_sha256) return fail(invalid_data("partial index is missing a frame hash"));
    if (!stored_sha256) return fail(invalid_data("partial index is missing a stored hash"));
    bytes.append(reinterpret_cast<const char*>(frame_sha256->data()), frame_sha256->size());
    bytes.append(reinterpret_cast<const char*>(stored_sha256->data()), stored_sha256->size());
  }
  // The record lands wherever the file ends, so the file must end on a record boundary beforehand.
  // Otherwise this record and later ones would be read from the wrong offsets.
  if (::lseek(file.fd(), 0, SEEK_END) < 0) return fail_errno(errno);
  return platform::file_write_all(file, bytes);
}

// Returns the records covered by the committed counters, with `stored_hashes` matching `entries`
// index by index. It checks the records against each other and the source length, but does not
// compare their final ends with the committed counters; the two functions that take the entries
// next do that.
Result<PartialIndexRecords> partial_index_read(const platform::FileHandle& file, TransportCodec codec,
                                               std::uint64_t source_length, std::uint64_t committed_source_bytes,
                                               std::uint64_t committed_output_bytes, bool hashed) {
  const std::uint64_t length = MORVA_TRY(platform::file_size(file));
  std::uint8_t header[kPartialIndexHeaderBytes];
  const std::size_t got = MORVA_TRY(read_at(file, 0, header));
  if (got < kPartialIndexHeaderBytes) return fail(invalid_data("partial image index size is out of bounds"));
  const std::string_view magic(reinterpret_cast<const char*>(header), 8);
  if (magic != (hashed ? kPartialIndexMagicHashed : kPartialIndexMagicHashless) ||
      header[8] != static_cast<std::uint8_t>(codec) || load_le_u64(header + 9) != source_length)
    return fail(invalid_data("partial image index has the wrong format or source length"));
  const std::uint64_t rs = record_bytes(hashed);
  // With hashed records the largest accepted file is 17 + 1,000,000 * 92 = 92,000,017 bytes.
  // Records beyond the committed ones count toward this limit too.
  if (length < kPartialIndexHeaderBytes || length > kPartialIndexHeaderBytes + kPartialIndexMaxRecords * rs)
    return fail(invalid_data("partial image index size is out of bounds"));

  std::uint64_t count = 0;
  // An empty source can still have stored output, held in a single frame that decodes to nothing.
  // The division below would give zero records for it.
  if (source_length == 0 && committed_output_bytes != 0) {
    count = 1;
  } else {
    // Rounds up without an addition that could overflow. For 10,000,000 committed bytes the
    // quotient is 2 with 1,611,392 left over, so 3 records are expected and a hashed index needs
    // at least 17 + 3 * 92 = 293 bytes.
    count = committed_source_bytes / kResumableFrameBytes + (committed_source_bytes % kResumableFrameBytes != 0);
  }
  // The count is limited first, which keeps the multiplication after it from overflowing and
  // bounds the reservations below.
  if (count > kPartialIndexMaxRecords || length < kPartialIndexHeaderBytes + count * rs)
    return fail(invalid_data("partial image index is shorter than its committed records"));

  PartialIndexRecords out;
  out.entries.reserve(static_cast<std::size_t>(count));
  out.stored_hashes.reserve(static_cast<std::size_t>(count));
  std::uint64_t source_end = 0;
  std::uint64_t stored_end = 0;
  // Reading 4,096 records at a time keeps the buffer at or below 376,832 bytes, however long the
  // index is.
  constexpr std::uint64_t kBatch = 4096;
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t first = 0; first < count; first += kBatch) {
    const std::uint64_t n = std::min(kBatch, count - first);
    buffer.resize(static_cast<std::size_t>(n * rs));
    const std::size_t read = MORVA_TRY(read_at(file, kPartialIndexHeaderBytes + first * rs, buffer));
    if (read != buffer.size()) return fail(ErrorKind::UnexpectedEof, "partial image index ended inside a record");
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint8_t* p = buffer.data() + k * rs;
      PartialIndexEntry e;
      e.stored_offset = load_le_u64(p);
      e.stored_len = load_le_u64(p + 8);
      e.original_offset = load_le_u64(p + 16);
      e.original_len = load_le_u32(p + 24);
      // Stays empty for hashless records, which tells committed_frame_verify to skip the
      // comparison of stored bytes.
      StoredHash stored;
      if (hashed) {
        e.has_hash = true;
        std::memcpy(e.sha256.data(), p + 28, 32);
        Sha256Digest s{};
        std::memcpy(s.data(), p + 60, 32);
        stored = s;
      }
      const bool last = first + k + 1 == count;
      // Each record must start exactly where the previous one ended, in both the source and the
      // stored space. Only the last committed record may hold less than a full 4,194,304-byte
      // frame, so the second record must have original_offset 4,194,304 and the third 8,388,608.
      if (e.original_offset != source_end || e.stored_offset != stored_end || e.stored_len < 1 ||
          e.stored_len > kResumableStoredFrameMaxBytes || e.original_len > kResumableFrameBytes ||
          (!last && e.original_len != kResumableFrameBytes))
        return fail(invalid_data("partial image index contains invalid offsets"));
      // Tested before the sums are formed, since unsigned addition would wrap and a wrapped end
      // could pass the later comparisons.
      if (source_end > UINT64_MAX - e.original_len || stored_end > UINT64_MAX - e.stored_len)
        return fail(invalid_data("partial index offset overflow"));
      source_end += e.original_len;
      stored_end += e.stored_len;
      if (source_end > source_length) return fail(invalid_data("partial index exceeds declared source length"));
      out.entries.push_back(e);
      out.stored_hashes.push_back(stored);
    }
  }
  return out;
}

// Returns how many leading entries make up the committed source bytes. The counter must fall
// exactly on a frame's end: with source lengths 4,194,304 and 1,000, a counter of 4,194,304 gives
// 1 and 4,195,304 gives 2, while 4,194,500 is refused.
Result<std::size_t> partial_index_committed_frames(std::span<const PartialIndexEntry> entries,
                                                   const CommittedOffsets& o) {
  // An empty image has either no output and no frames, or one frame with no source bytes whose
  // stored length is the entire committed output.
  if (o.total_source_bytes == 0 && o.committed_source_bytes == 0) {
    if (o.committed_output_bytes == 0) return std::size_t{0};
    if (entries.size() != 1 || entries[0].original_len != 0 || entries[0].stored_len != o.committed_output_bytes)
      return fail(invalid_data("empty image checkpoint does not match its frame index"));
    return std::size_t{1};
  }
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (end > UINT64_MAX - entries[i].original_len) return fail(invalid_data("partial index source offset overflow"));
    end += entries[i].original_len;
    if (end == o.committed_source_bytes) {
      if (entries[i].stored_offset > UINT64_MAX - entries[i].stored_len)
        return fail(invalid_data("partial index stored offset overflow"));
      // Matching source bytes are not enough; the same frame must also end at the committed output
      // offset.
      if (entries[i].stored_offset + entries[i].stored_len != o.committed_output_bytes)
        return fail(invalid_data("partial image index output offset does not match journal"));
      return i + 1;
    }
    // The running end never decreases, so once it has passed the counter no later frame can match.
    if (end > o.committed_source_bytes) break;
  }
  // Without a matching frame, only a checkpoint with both counters at zero is valid, and it stands
  // for zero frames.
  if (o.committed_source_bytes != 0 || o.committed_output_bytes != 0)
    return fail(invalid_data("partial image index is missing a committed frame"));
  return std::size_t{0};
}

Status committed_frame_verify(const platform::FileHandle& image, const PartialIndexEntry& entry,
                              const StoredHash& stored_hash, TransportCodec codec) {
  if (entry.stored_len > kResumableStoredFrameMaxBytes)
    return fail(invalid_data("partial image index contains invalid offsets"));
  const std::vector<std::uint8_t> stored = MORVA_TRY(file_read_range(image, entry.stored_offset, entry.stored_len));
  // The stored bytes are compared before decoding, so when a stored digest exists, damaged bytes
  // are refused without reaching the decoder. Hashless entries go straight to decoding and are
  // checked by decoded length.
  if (stored_hash && sha256(stored) != *stored_hash)
    return fail(invalid_data("incomplete image prefix hash does not match its journal"));
  const std::vector<std::uint8_t> decoded = MORVA_TRY(stored_frame_decode(codec, stored, entry.original_len));
  if (decoded.size() != entry.original_len || (entry.has_hash && sha256(decoded) != entry.sha256))
    return fail(invalid_data("image frame failed decoded length or SHA-256 validation"));
  return {};
}

// Checks the whole committed prefix, reading and decoding every frame in it, so the time taken
// grows with the committed size. Image bytes after the prefix are not examined.
Status incomplete_prefix_verify(const platform::FileHandle& image, std::span<const PartialIndexEntry> entries,
                                std::size_t committed_frames, std::span<const StoredHash> stored_hashes,
                                std::uint64_t committed_source_bytes, std::uint64_t committed_output_bytes,
                                TransportCodec codec) {
  if (committed_frames > entries.size() || committed_frames > stored_hashes.size())
    return fail(invalid_data("partial image index does not match journal offsets"));
  std::uint64_t source_end = 0;
  std::uint64_t stored_end = 0;
  if (committed_frames > 0) {
    // The end of the last committed frame stands for the end of the prefix. This holds because
    // partial_index_read accepted only records that follow one another from zero. With no
    // committed frames both ends stay zero, and both counters must be zero too.
    const PartialIndexEntry& last = entries[committed_frames - 1];
    source_end = last.original_offset + last.original_len;
    stored_end = last.stored_offset + last.stored_len;
  }
  if (source_end != committed_source_bytes || stored_end != committed_output_bytes)
    return fail(invalid_data("partial image index does not match journal offsets"));
  // The length first: a file cut short inside the committed prefix is named
  // as such, not as a failed read of its last frame.
  if (MORVA_TRY(platform::file_size(image)) < committed_output_bytes)
    return fail(invalid_data("incomplete image is shorter than its committed prefix"));
  for (std::size_t i = 0; i < committed_frames; ++i)
    MORVA_CHECK(committed_frame_verify(image, entries[i], stored_hashes[i], codec));
  return {};
}

// Reads the image twice: once as plain bytes for the stored digest, once frame by frame for the
// source digest. Entries must be in source order, since the decoded frames are hashed as one
// continuous stream. Whether the entries cover stored_length is not checked here.
Result<std::pair<std::string, std::string>> image_file_hashes_compute(const platform::FileHandle& image,
                                                                      std::span<const PartialIndexEntry> entries,
                                                                      TransportCodec codec,
                                                                      std::uint64_t stored_length) {
  Sha256 stored;
  std::vector<std::uint8_t> piece(1u << 20);
  for (std::uint64_t offset = 0; offset < stored_length;) {
    // Pieces are at most 1 MiB, so 2,500,000 bytes are read as 1,048,576, 1,048,576 and 402,848. A
    // short piece means the file ended early and fails, so the digest never covers fewer bytes
    // than requested.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), stored_length - offset));
    const std::size_t got = MORVA_TRY(read_at(image, offset, std::span(piece.data(), want)));
    if (got != want) return fail(invalid_data("incomplete image is shorter than expected"));
    stored.update(std::span<const std::uint8_t>(piece.data(), got));
    offset += got;
  }
  Sha256 source;
  for (const PartialIndexEntry& e : entries) {
    const std::vector<std::uint8_t> bytes = MORVA_TRY(file_read_range(image, e.stored_offset, e.stored_len));
    const std::vector<std::uint8_t> decoded = MORVA_TRY(stored_frame_decode(codec, bytes, e.original_len));
    source.update(decoded);
  }
  // The source digest comes first in the pair, although it is computed second.
  return std::pair{sha256_digest_hex(source.finish()), sha256_digest_hex(stored.finish())};
}

}  // namespace morva::imaging
