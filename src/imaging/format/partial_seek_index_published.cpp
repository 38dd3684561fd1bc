/*
 * Checks an image at its final path against its metadata sidecar and the lengths the caller passes
 * in, and rebuilds the per-frame records for it. published_image_verify compares the cheap facts
 * first, then takes the frame entries from the seek index for a compressed image or computes them
 * for a raw one, and reads image data back only when hash_image is set. A declared partition-table
 * hash leads on to published_sfdisk_reference_verify, which loads the metadata itself and so can
 * also be called alone.
 */
#include "imaging/format/partial_seek_index_published.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

constexpr std::uint64_t kSfdiskReferenceMaxBytes = 134'217'728;

Result<ImageMetadata> published_metadata(const std::filesystem::path& image_path) {
  ImageSidecars sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), SidecarRequirement::optional));
  if (auto* m = std::get_if<ImageMetadata>(&sidecars)) return *m;
  return fail(invalid_data("published image is missing metadata"));
}

}  // namespace

Result<PartialIndexRecords> published_image_verify(const platform::FileHandle& image,
                                                   const std::filesystem::path& image_path, TransportCodec codec,
                                                   std::uint64_t source_length, std::uint64_t stored_length,
                                                   bool hash_image) {
  const ImageMetadata m = MORVA_TRY(published_metadata(image_path));
  // integrity_none must be the opposite of hash_image, so equal values are a mismatch: an image
  // without hashes cannot be verified with hashing, nor a hashed one without it. The cast needs
  // TransportCodec and ImageFormat to keep the same numbers for the same codec.
  if (m.compression != static_cast<ImageFormat>(codec) || m.integrity_none == hash_image ||
      m.original_size != source_length || m.stored_size != stored_length ||
      MORVA_TRY(platform::file_size(image)) != stored_length)
    return fail(invalid_data("published image metadata does not match its journal"));

  PartialIndexRecords out;
  if (codec != TransportCodec::Raw) {
    const SeekIndex index = MORVA_TRY(seek_index_load(image_path.string()));
    MORVA_CHECK(seek_index_check_against_metadata(index, m, stored_length));
    for (const SeekIndexEntry& e : index.entries)
      out.entries.push_back({e.stored_offset, e.stored_len, e.original_offset, e.original_len, e.has_hash, e.sha256});
  } else {
    // A raw image has no index, so its frames are cut here at fixed steps with stored and original
    // offsets equal. A source of two and a half frames gives three entries, the last with half a
    // frame; an empty source gives none.
    for (std::uint64_t at = 0; at < source_length; at += kResumableFrameBytes) {
      const std::uint64_t n = std::min<std::uint64_t>(kResumableFrameBytes, source_length - at);
      PartialIndexEntry e{at, n, at, static_cast<std::uint32_t>(n), false, {}};
      if (hash_image) {
        e.has_hash = true;
        e.sha256 = sha256(MORVA_TRY(file_read_range(image, at, n)));
      }
      out.entries.push_back(e);
    }
  }
  for (const PartialIndexEntry& e : out.entries) {
    StoredHash h;
    if (hash_image) h = sha256(MORVA_TRY(file_read_range(image, e.stored_offset, e.stored_len)));
    // A default hash is pushed when nothing is hashed, which keeps stored_hashes parallel to
    // entries.
    out.stored_hashes.push_back(h);
  }
  if (hash_image) {
    for (std::size_t i = 0; i < out.entries.size(); ++i)
      MORVA_CHECK(committed_frame_verify(image, out.entries[i], out.stored_hashes[i], codec));
    // For a raw image the frame hashes were just computed from this same file, so they cannot show
    // that it is the right one. The whole-file digests tie it to the metadata.
    auto [source_hex, stored_hex] = MORVA_TRY(image_file_hashes_compute(image, out.entries, codec, stored_length));
    if (source_hex != m.original_sha256 || stored_hex != m.stored_sha256)
      return fail(invalid_data("published image hashes do not match metadata"));
  }
  if (m.partition_table_sha256) MORVA_CHECK(published_sfdisk_reference_verify(image_path));
  return out;
}

Result<std::optional<std::string>> published_sfdisk_reference_verify(const std::filesystem::path& image_path) {
  const ImageMetadata m = MORVA_TRY(published_metadata(image_path));
  if (!m.partition_table_sha256) return std::optional<std::string>{};
  std::filesystem::path ref = image_path;
  ref += ".sfdisk";
  struct stat st {};
  // lstat describes a link itself; stat would follow it and S_ISLNK could not match.
  if (::lstat(ref.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(ErrorKind::NotFound, "declared sfdisk reference file is missing");
    return fail_errno(errno);
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kSfdiskReferenceMaxBytes)
    return fail(invalid_data("partition-table artifact is not a bounded regular file"));
  platform::FileHandle file = MORVA_TRY(platform::input_file_open_regular(ref));
  const std::uint64_t opened_size = MORVA_TRY(platform::file_size(file));
  if (!m.partition_table_text)
    return fail(invalid_data("metadata declares an sfdisk hash but has no embedded partition table"));
  const std::string& embedded = *m.partition_table_text;
  Sha256 digest;
  std::vector<std::uint8_t> piece(64u << 10);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = MORVA_TRY(platform::file_read_full(file, piece));
    if (n == 0) break;
    if (total > UINT64_MAX - n) return fail(invalid_data("sfdisk reference length overflow"));
    if (total + n > kSfdiskReferenceMaxBytes) return fail(invalid_data("sfdisk reference exceeds size limit"));
    // The length test comes first so that memcmp stays inside the embedded text.
    if (total + n > embedded.size() || std::memcmp(embedded.data() + total, piece.data(), n) != 0)
      return fail(invalid_data("external sfdisk reference differs from embedded metadata"));
    digest.update(std::span<const std::uint8_t>(piece.data(), n));
    total += n;
    if (n < piece.size()) break;
  }
  // The loop proves only that the file is a prefix of the embedded text: 60 matching bytes against
  // 100 embedded ones get this far and fail on the last comparison. Taking the size again notices
  // a file that grew or shrank meanwhile.
  if (total != opened_size || MORVA_TRY(platform::file_size(file)) != opened_size || total != embedded.size())
    return fail(invalid_data("sfdisk reference changed while being checked"));
  const std::string hex = sha256_digest_hex(digest.finish());
  if (hex != *m.partition_table_sha256)
    return fail(invalid_data("partition-table artifact SHA-256 does not match metadata"));
  return std::optional<std::string>(hex);
}

}  // namespace morva::imaging
