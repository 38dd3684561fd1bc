// Random access to the decoded content of a stored image.
//
// A raw image is read straight from its file. A compressed image is read
// through its seek index: only the 4 MiB frame that holds the position is
// decoded (through a limit of exactly its stored range), its decoded length and
// SHA-256 are checked against the index entry, and the last good frame is kept
// in a one-frame cache. A read never crosses a frame boundary. Compressed
// images without a seek index cannot be opened here; the whole-stream
// decoders still restore them.
//
// A reader belongs to one thread at a time. It reads the file with positioned
// reads, so the handle's own offset is never relied on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "imaging/format/seek_index.hpp"
#include "platform/file_handle.hpp"

namespace morva {

class SeekIndexedReader final : public ByteReader {
 public:
  // `seek_indexed_reader_open`: opens the image as a regular input and prepares it.
  static Result<SeekIndexedReader> open(const std::filesystem::path& image_path);
  // `seek_indexed_reader_prepare`: takes over `file` (closed on error).
  static Result<SeekIndexedReader> prepare(const std::filesystem::path& image_path, platform::FileHandle file);

  // Bytes placed in `out` from the position on, never past the end of the
  // position's frame; 0 at or after the decoded end. An error leaves the
  // position and the cache as they were.
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Fills `out`; interrupted reads are repeated; the end before it is full is
  // "failed to fill whole buffer" (unexpected end of data).
  Status read_exact(std::span<std::uint8_t> out);

  std::uint64_t position() const { return position_; }
  void set_position(std::uint64_t position) { position_ = position; }
  // The decoded image's length: the file's for a raw image, the index's
  // original size otherwise.
  std::uint64_t decoded_length() const;
  bool is_raw() const { return !index_.has_value(); }
  const std::optional<SeekIndex>& index() const { return index_; }
  // How many frames were decoded into the cache so far.
  std::uint64_t frames_decoded() const { return frames_decoded_; }

  SeekIndexedReader(SeekIndexedReader&&) noexcept = default;
  SeekIndexedReader& operator=(SeekIndexedReader&&) noexcept = default;

 private:
  SeekIndexedReader(platform::FileHandle file, std::uint64_t stored_length, std::optional<SeekIndex> index)
      : index_(std::move(index)), file_(std::move(file)), stored_length_(stored_length) {}
  Status fill_cache(std::uint64_t frame);

  std::optional<std::uint64_t> cached_chunk_;
  std::vector<std::uint8_t> cache_;
  std::optional<SeekIndex> index_;
  platform::FileHandle file_;
  std::uint64_t stored_length_;
  std::uint64_t position_ = 0;
  std::uint64_t frames_decoded_ = 0;
};

}  // namespace morva
