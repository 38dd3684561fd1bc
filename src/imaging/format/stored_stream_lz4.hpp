// The strict reader of a stored LZ4 stream: a sequence of LZ4 frames with
// nothing before, between or after them.
//
// Before the LZ4 frame decoder may read a frame, its structure is walked from
// the headers and block words alone (block contents are skipped): magic,
// descriptor bits, block maximum, optional header fields, every block size and
// the end mark. Only a frame that ends inside the file is then decoded, through
// a limit of exactly its length. Legacy and skippable frames, trailing bytes,
// empty blocks and blocks above the declared maximum are refused; frames with
// block checksums, a content checksum or a content size are accepted (the frame
// decoder verifies them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/codec_lz4.hpp"
#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "imaging/format/stored_file_reader.hpp"

namespace morva::imaging {

// Asked before every frame and block; true means stop (the caller's
// cancellation, reported as "image operation cancelled").
using StopHook = std::function<bool()>;

// Walks the frame that starts at `start` and returns the offset just past its
// end mark (and content checksum). No read or skip may pass `bound`: beyond it
// the frame is "truncated LZ4 frame" (unexpected end of data). `stop` may be
// empty.
Result<std::uint64_t> lz4_frame_structure_check(int fd, std::uint64_t start, std::uint64_t bound, const StopHook& stop);

class Lz4StoredStream final : public ByteReader {
 public:
  // `lz4_frame_reader_open`: the file must not be empty ("LZ4 stream contains
  // no complete frame", invalid input); reading starts at offset 0. Bytes the
  // frame decoder reads are added to `counter` (when given).
  static Result<Lz4StoredStream> open(int fd, std::atomic<std::uint64_t>* counter, StopHook stop);

  // `lz4_stored_stream_read`: decoded bytes, 0 after the last frame.
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

  Lz4StoredStream(Lz4StoredStream&&) noexcept;
  Lz4StoredStream& operator=(Lz4StoredStream&&) noexcept;
  ~Lz4StoredStream() override;

 private:
  struct Frame;
  Lz4StoredStream(int fd, std::atomic<std::uint64_t>* counter, std::uint64_t length, StopHook stop);

  int fd_;
  std::atomic<std::uint64_t>* counter_;
  std::uint64_t input_length_;
  std::uint64_t position_ = 0;  // offset of the next frame while between frames
  StopHook stop_;
  bool finished_ = false;
  std::unique_ptr<Frame> frame_;
};

}  // namespace morva::imaging
