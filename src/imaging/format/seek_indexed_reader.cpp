#include "imaging/format/seek_indexed_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cancellation.hpp"
#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/format/stored_stream_lz4.hpp"
#include "platform/file_input.hpp"

namespace morva {
namespace {

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidData, message); }

}  // namespace

Result<SeekIndexedReader> SeekIndexedReader::open(const std::filesystem::path& image_path) {
  auto file = MORVA_TRY(platform::input_file_open_regular(image_path));
  return prepare(image_path, std::move(file));
}

Result<SeekIndexedReader> SeekIndexedReader::prepare(const std::filesystem::path& image_path,
                                                     platform::FileHandle file) {
  const std::uint64_t stored_length = MORVA_TRY(platform::file_size(file));
  auto metadata = MORVA_TRY(image_sidecars_load_optional(image_path.string()));
  if (!metadata) {
    const ImageFormat format = MORVA_TRY(image_stream_header_check(file.fd(), image_path));
    MORVA_CHECK(stored_file_seek(file.fd(), 0));
    if (format != ImageFormat::Raw)
      return invalid(
          "compressed image has no seek index metadata; legacy images remain restorable; this browser requires "
          "independently framed images with a seek index");
    return SeekIndexedReader(std::move(file), stored_length, std::nullopt);
  }
  MORVA_CHECK(stored_file_seek(file.fd(), 0));
  if (metadata->compression == ImageFormat::Raw) return SeekIndexedReader(std::move(file), stored_length, std::nullopt);
  auto index = seek_index_load(image_path.string());
  if (!index) {
    if (index.error().kind() == ErrorKind::NotFound)
      return invalid(
          "compressed image has no seek index; legacy images remain restorable; this browser requires independently "
          "framed images with a seek index");
    return std::unexpected(std::move(index).error());
  }
  MORVA_CHECK(seek_index_check_against_metadata(*index, *metadata, stored_length));
  return SeekIndexedReader(std::move(file), stored_length, std::move(*index));
}

std::uint64_t SeekIndexedReader::decoded_length() const { return index_ ? index_->original_size : stored_length_; }

Status SeekIndexedReader::fill_cache(std::uint64_t frame) {
  if (frame >= index_->entries.size()) return invalid("seek-indexed chunk failed length or SHA-256 validation");
  const SeekIndexEntry& e = index_->entries[frame];
  const int fd = file_.fd();
  if (index_->codec == ImageFormat::Lz4) {
    if (e.stored_len > UINT64_MAX - e.stored_offset) return invalid("seek-indexed LZ4 frame offset overflow");
    if (e.stored_len == 0) return invalid("seek-indexed LZ4 frame length does not match its index");
    const std::uint64_t range_end = e.stored_offset + e.stored_len;
    const std::uint64_t now = MORVA_TRY(stored_file_length(fd));
    const std::uint64_t end = MORVA_TRY(lz4_frame_structure_check(fd, e.stored_offset, std::min(range_end, now), {}));
    if (end != range_end) return invalid("seek-indexed LZ4 frame length does not match its index");
  }
  StoredRangeReader range(fd, e.stored_offset, e.stored_len);
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(e.original_len, kImageFrameBytes));
  Result<std::vector<std::uint8_t>> decoded = fail(ErrorKind::Other, "no decoder");
  switch (index_->codec) {
    case ImageFormat::Raw:
      return invalid("raw image does not contain compressed chunks");
    case ImageFormat::Gzip: {
      auto d = MORVA_TRY(GzipStreamDecoder::over_reader(range, 32 * 1024));
      decoded = read_up_to(d, cap + 1);
      break;
    }
    case ImageFormat::Zstandard: {
      auto d = MORVA_TRY(ZstdStreamDecoder::over_reader(range, kZstdWindowLogSeekFrame));
      decoded = read_up_to(d, cap + 1);
      break;
    }
    case ImageFormat::Lz4: {
      auto d = MORVA_TRY(Lz4StreamDecoder::over_reader(range, 128 * 1024, /*single_frame=*/true));
      decoded = read_up_to(d, cap + 1);
      break;
    }
  }
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (decoded->size() > kImageFrameBytes) return invalid("decoded chunk exceeds the cache bound");
  if (decoded->size() != e.original_len || (e.has_hash && sha256(*decoded) != e.sha256))
    return invalid("seek-indexed chunk failed length or SHA-256 validation");
  cache_ = std::move(*decoded);
  cached_chunk_ = frame;
  ++frames_decoded_;
  return {};
}

Result<std::size_t> SeekIndexedReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || position_ >= decoded_length()) return 0;
  if (!index_) {
    const ssize_t n = ::pread(file_.fd(), out.data(), out.size(), static_cast<off_t>(position_));
    if (n < 0) return fail_errno(errno, "image read");
    position_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  const std::uint64_t frame = position_ / kImageFrameBytes;
  if (cached_chunk_ != frame) MORVA_CHECK(fill_cache(frame));
  const std::uint64_t within = position_ - index_->entries[frame].original_offset;
  if (within >= cache_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cache_.size() - within));
  std::memcpy(out.data(), cache_.data() + within, n);
  position_ += n;
  return n;
}

Status SeekIndexedReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto n = read(out.subspan(have));
    if (!n) {
      if (is_retryable_interruption(n.error())) continue;
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    have += *n;
  }
  return {};
}

}  // namespace morva
