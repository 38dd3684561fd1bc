// FrameDecodeAhead: the decoded bytes of a zstd or gzip image whose seek index
// tiles the stored file, decoded frame by frame on several threads and handed
// out in frame order, so the bytes are those of the one-thread stream decoder.
//
// Threads and bounds: N "restore-frames" workers, each with a decoder context
// of its own (a zstd frame is decoded in one call straight into the slot, and
// only when it is one whole frame within the stream decoder's window limit),
// take frames in index order; each reads its frame's stored bytes with
// positioned reads and decodes them into one slot of a ring of N + 2
// slots (at most 4 MiB + 64 KiB stored and 4 MiB decoded per slot, so with the
// most workers, 6, about 65 MiB). A worker never runs more than the ring ahead
// of the reading caller. read() (the caller's thread, the one consumer) copies
// the frames out in order.
//
// The first-error rule: a frame whose read or decode fails, or whose decoded
// length is not the index's, is never handed out. From the start of that frame
// on, the workers are stopped and the image is read by the one-thread stream
// decoder over the file positioned there (frames are independent, so that
// decoder's bytes and its first error are those the reference decoder gives
// after the frames before). The same happens at the end when the file's length
// changed. Only the plain decoder's behaviour is ever observable on a failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/codec_gzip.hpp"
#include "core/codec_reader.hpp"
#include "core/codec_zstd.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

// How many frame decoders a restore uses on this machine (0: the one-thread
// decoder).
unsigned frame_decoders_for_machine();

// Whether `index` tiles a `codec` image of `stored_size` stored bytes exactly,
// from offset 0 in both spaces, with frames no larger than the image's frames.
bool seek_index_tiles_image(const SeekIndex& index, ImageFormat codec, std::uint64_t stored_size);

class FrameDecodeAhead final : public ByteReader {
 public:
  // `fd` is duplicated; the index must tile the image (seek_index_tiles_image).
  static Result<std::unique_ptr<FrameDecodeAhead>> open(int fd, ImageFormat codec, const SeekIndex& index,
                                                        std::uint64_t stored_size, unsigned decoders);
  FrameDecodeAhead(const FrameDecodeAhead&) = delete;
  FrameDecodeAhead& operator=(const FrameDecodeAhead&) = delete;
  // Stops the workers and waits for them.
  ~FrameDecodeAhead() override;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;

  // Whether the one-thread decoder took over (for tests).
  bool fell_back() const { return fallback_ != nullptr; }

 private:
  struct Slot {
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> decoded;
    std::size_t frame = 0;
    std::size_t bytes = 0;
    bool ready = false;
    bool failed = false;
  };
  struct Fallback;
  FrameDecodeAhead(platform::FileHandle file, ImageFormat codec, std::vector<SeekIndexEntry> frames, std::uint64_t stored_size);
  void work();
  // Decodes one frame into `slot`; false when it cannot be handed out.
  bool frame_decode(const SeekIndexEntry& frame, Slot& slot, ZstdFrameDecoder* zstd);
  void workers_stop();
  Status fallback_open(std::uint64_t stored_offset);

  platform::FileHandle file_;
  ImageFormat codec_;
  std::vector<SeekIndexEntry> frames_;
  std::uint64_t stored_size_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_claim_ = 0;  // the next frame a worker takes
  std::size_t current_ = 0;     // the frame read() hands out
  std::size_t within_ = 0;      // bytes of it handed out
  bool quit_ = false;
  std::vector<WorkerHandle<Status>> workers_;
  std::unique_ptr<Fallback> fallback_;
};

}  // namespace morva::imaging
