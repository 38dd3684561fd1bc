// Random access to the decoded content of a stored image.
//
// A raw image is read straight from its file. A compressed image is read
// through its seek index: only the 4 MiB frame that holds the position is
// decoded (through a limit of exactly its stored range), its decoded length and
// SHA-256 are checked against the index entry, and the last good frames are
// kept in a cache of recently used frames (one frame unless the owner tunes
// it). A read never crosses a frame boundary. Compressed images without a seek
// index cannot be opened here; the whole-stream decoders still restore them.
//
// Tuned for decode-ahead, a read that moves on from a cached frame to the next
// one (and every read served from a frame decoded ahead) queues the frames
// after it on worker threads (seek_frame_decode.hpp), within a bounded window;
// what a read returns is byte for byte what the one-frame path returns.
//
// A reader that keeps what it reads in the process's shared pieces can also
// be told which bytes a later reader will want (prefetch): it decodes and
// checks their frames at once, several at a time, and keeps those bytes.
// Only pieces of frames whose digest matched are ever kept, so a read served
// from a piece returns checked bytes like any other.
//
// A reader belongs to one thread at a time. It reads the file with positioned
// reads, so the handle's own offset is never relied on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "imaging/format/seek_frame_decode.hpp"
#include "imaging/format/seek_index.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

// What a reader does with the process's SeekSharedPieces: nothing, reads
// what is kept there, or also keeps there what it reads.
enum class SharedPieces { Unused, Read, ReadAndKeep };

// How many decoded frames a reader keeps and how far it decodes ahead.
struct SeekReaderTuning {
  std::size_t cached_frames = 1;         // 1 to 16 decoded, verified frames, recently used
  std::size_t decode_ahead_threads = 0;  // 0: frames are decoded only when read
  std::size_t decode_ahead_frames = 0;   // frames queued, decoding or decoded ahead of the reader
  // With ReadAndKeep, what a reader read from frames whose index entry has a
  // digest is kept in the process's SeekSharedPieces, so a later reader of
  // the same content (the next request of a browser) reads it again without
  // decoding.
  SharedPieces shared_pieces = SharedPieces::Unused;
};

inline constexpr std::size_t kSeekReaderCachedFramesMax = 16;
// The most frames one prefetch decodes, and the most bytes it keeps (a
// third of the shared pieces).
inline constexpr std::size_t kSeekPrefetchFramesMax = 32;
inline constexpr std::uint64_t kSeekPrefetchBytesMax = 8 << 20;

// Bytes of the decoded image: `length` bytes from `offset`.
struct SeekByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class SeekIndexedReader final : public ByteReader {
 public:
  // `seek_indexed_reader_open`: opens the image as a regular input and prepares it.
  static Result<SeekIndexedReader> open(const std::filesystem::path& image_path);
  // `seek_indexed_reader_prepare`: takes over `file` (closed on error).
  static Result<SeekIndexedReader> prepare(const std::filesystem::path& image_path, platform::FileHandle file);

  // Sets the cache size (clamped to 1..16) and the decode-ahead; frames
  // cached beyond the new size are dropped, frames decoded ahead are dropped.
  void tune(const SeekReaderTuning& tuning);

  // Bytes placed in `out` from the position on, never past the end of the
  // position's frame; 0 at or after the decoded end. An error leaves the
  // position and the cache as they were.
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Fills `out`; interrupted reads are repeated; the end before it is full is
  // "failed to fill whole buffer" (unexpected end of data).
  Status read_exact(std::span<std::uint8_t> out);
  // Readers that keep what they read (ReadAndKeep): keeps in the shared
  // pieces the bytes `ranges` that a later reader is expected to read (a
  // listed folder's subfolders), so it reads them without decoding: the
  // first kSeekPrefetchBytesMax of them, in their order. Frames this reader
  // holds give their pieces at once; the others (at most
  // kSeekPrefetchFramesMax, those whose pieces are all kept already skipped)
  // are decoded and checked now on the decode-ahead threads, each kept only
  // once its digest matched and then let go. A frame that fails its check is
  // left for the read that reaches it to report; nothing else changes: the
  // position, this reader's own cache and its counters stay as they were.
  // Does nothing for other readers, raw images and frames without a digest.
  // `stop` answering true ends it before the next frame.
  void prefetch(std::span<const SeekByteRange> ranges, const std::function<bool()>& stop = {});
  // True when prefetch does something: an indexed image read with ReadAndKeep.
  bool prefetches() const { return index_ && index_->hashed && shared_pieces_ == SharedPieces::ReadAndKeep; }

  std::uint64_t position() const { return position_; }
  void set_position(std::uint64_t position) { position_ = position; }
  // The decoded image's length: the file's for a raw image, the index's
  // original size otherwise.
  std::uint64_t decoded_length() const;
  bool is_raw() const { return !index_.has_value(); }
  const std::optional<SeekIndex>& index() const { return index_; }
  // How many frames were decoded into the cache so far (those decoded ahead
  // count once a read takes them).
  std::uint64_t frames_decoded() const { return frames_decoded_; }
  // How many of those were decoded ahead on a worker thread.
  std::uint64_t frames_decoded_ahead() const { return frames_decoded_ahead_; }
  // How many reads were served by the shared pieces instead of a frame.
  std::uint64_t pieces_read() const { return pieces_read_; }
  // How many frames prefetch decoded.
  std::uint64_t frames_prefetched() const { return frames_prefetched_; }

  SeekIndexedReader(SeekIndexedReader&&) noexcept = default;
  // The decode-ahead threads of the old reader stop before its file closes.
  SeekIndexedReader& operator=(SeekIndexedReader&& other) noexcept;
  ~SeekIndexedReader();

 private:
  struct CachedFrame {
    std::uint64_t frame = 0;
    std::vector<std::uint8_t> bytes;
  };
  SeekIndexedReader(platform::FileHandle file, std::uint64_t stored_length, std::optional<SeekIndex> index)
      : index_(std::move(index)), file_(std::move(file)), stored_length_(stored_length) {}
  // The cached frame `frame`, moved to the front; decoded (or taken from the
  // decode-ahead) on a miss. A failed fill leaves the cache as it was.
  Result<const CachedFrame*> frame_get(std::uint64_t frame);
  void cache_insert(std::uint64_t frame, std::vector<std::uint8_t> bytes);
  bool cache_holds(std::uint64_t frame) const;
  // Queues the frames after `frame` for decoding ahead.
  void ahead_schedule(std::uint64_t frame);

  // Most recently used first.
  std::vector<CachedFrame> cache_;
  std::size_t cached_frames_ = 1;
  std::optional<SeekIndex> index_;
  platform::FileHandle file_;
  std::uint64_t stored_length_;
  std::uint64_t position_ = 0;
  std::uint64_t frames_decoded_ = 0;
  std::uint64_t frames_decoded_ahead_ = 0;
  std::uint64_t pieces_read_ = 0;
  std::uint64_t frames_prefetched_ = 0;
  std::size_t decode_threads_ = 0;
  SharedPieces shared_pieces_ = SharedPieces::Unused;
  std::shared_ptr<SeekFrameBuffers> buffers_ = std::make_shared<SeekFrameBuffers>();
  // Declared after the file, so it stops before the file closes.
  std::unique_ptr<SeekFrameDecodeAhead> ahead_;
};

}  // namespace morva::imaging
