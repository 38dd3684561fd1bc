// Decoding one frame of a seek-indexed image, and decoding frames ahead of a
// sequential reader on worker threads.
//
// seek_frame_decode is the whole check of one frame: for LZ4 the structure of
// its stored range, then the decode through a limit of exactly that range
// (at most the indexed length + 1 decoded bytes), then the decoded length and
// the SHA-256 against the index entry. It reads with positioned reads only,
// so any number of threads may decode frames of one open file at once.
//
// SeekFrameDecodeAhead holds at most `frames` frames ahead of the reader,
// queued, being decoded or decoded and not yet taken; its threads take the
// queue in order. A frame is handed out once, with the outcome its decode
// had (an error included). The file descriptor must stay open until the
// object is gone: its destructor stops the threads and waits for them (a
// decode that is running finishes first, at most one frame per thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "core/named_thread.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/seek_index.hpp"

namespace morva::imaging {

inline constexpr const char* kSeekFrameDecodeThreadName = "image-frame-decode";

// The decoded bytes of frame `e` of the file `fd`, checked against the entry,
// decoded into `buffer` (a buffer of an earlier frame is reused as it is,
// so a frame costs no new allocation).
Result<std::vector<std::uint8_t>> seek_frame_decode(int fd, ImageFormat codec, const SeekIndexEntry& e,
                                                    std::vector<std::uint8_t> buffer = {});

// Buffers of frames that left a cache, kept for the next decodes (at most 4).
class SeekFrameBuffers {
 public:
  std::vector<std::uint8_t> take();
  void give(std::vector<std::uint8_t> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// Decodes the frames `entries` of `fd` on up to `threads` threads (the
// calling one among them) and hands each frame that passed its check to
// `use`, on the thread that decoded it, in no set order; frames that fail are
// skipped (the read that reaches one reports it). No new frame is begun once
// `stop` answers true. Returns when every begun decode has ended; at most one
// decoded frame per thread is held at a time.
void seek_frames_decode_each(int fd, ImageFormat codec, std::span<const SeekIndexEntry> entries, std::size_t threads,
                             SeekFrameBuffers& buffers,
                             const std::function<void(const SeekIndexEntry&, std::span<const std::uint8_t>)>& use,
                             const std::function<bool()>& stop = {});

// Pieces (64 KiB) of decoded, verified frames kept across the readers of
// this process (the 384 used last, 24 MiB), found by what their frame decodes
// to: the SHA-256 and length its index entry records, and the piece's place
// in it. The bytes of a frame whose digest matched are the bytes any entry
// with that digest and length describes, so a reader that finds a piece here
// reads it without decoding the frame; entries without a digest are never kept.
class SeekSharedPieces {
 public:
  static constexpr std::size_t kPieceBytes = 65536;
  static constexpr std::size_t kKept = 384;
  // The pieces of this process.
  static SeekSharedPieces& process();
  // Copies what a kept piece of frame `e` holds from byte `within` of the
  // frame on, up to the piece's end; 0 when no such piece is kept.
  std::size_t read(const SeekIndexEntry& e, std::uint64_t within, std::span<std::uint8_t> out);
  // True when every piece holding the bytes [within, within + length) of
  // frame `e` is kept (never for an entry without a digest).
  bool holds(const SeekIndexEntry& e, std::uint64_t within, std::uint64_t length);
  // Keeps the pieces of the decoded frame `frame` (entry `e`) that hold the
  // bytes [within, within + length).
  void keep(const SeekIndexEntry& e, std::span<const std::uint8_t> frame, std::uint64_t within, std::size_t length);
  void clear();

 private:
  struct Key {
    Sha256Digest sha256{};
    std::uint32_t length = 0;
    std::uint32_t piece = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Piece {
    Key key;
    std::vector<std::uint8_t> bytes;
  };

  std::mutex mutex_;
  std::list<Piece> kept_;  // most recently used first
  std::unordered_map<Key, std::list<Piece>::iterator, KeyHash> places_;
};

class SeekFrameDecodeAhead {
 public:
  SeekFrameDecodeAhead(int fd, ImageFormat codec, std::size_t threads, std::size_t frames,
                       std::shared_ptr<SeekFrameBuffers> buffers);
  SeekFrameDecodeAhead(const SeekFrameDecodeAhead&) = delete;
  SeekFrameDecodeAhead& operator=(const SeekFrameDecodeAhead&) = delete;
  ~SeekFrameDecodeAhead();

  // Queues frame `frame` (entry `e`) unless it is already queued, running or
  // decoded, or the window is full. False when it was not queued. Starts the
  // threads on first use; without threads nothing is ever queued.
  bool request(std::uint64_t frame, const SeekIndexEntry& e);
  // True when `frame` is queued, running or decoded.
  bool holds(std::uint64_t frame);
  // The outcome of `frame`, waiting for its decode when it is queued or
  // running; none when it was never requested (or already taken).
  std::optional<Result<std::vector<std::uint8_t>>> take(std::uint64_t frame);
  // Forgets decoded frames outside [first, first + frames) and queued ones
  // before `first`, so the window follows the reader.
  void window_move(std::uint64_t first);

 private:
  struct Job {
    std::uint64_t frame = 0;
    SeekIndexEntry entry;
  };
  void decode_loop();
  bool threads_start();

  int fd_;
  ImageFormat codec_;
  std::shared_ptr<SeekFrameBuffers> buffers_;
  std::size_t threads_wanted_;
  std::size_t frames_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<std::uint64_t> running_;
  std::map<std::uint64_t, Result<std::vector<std::uint8_t>>> done_;
  bool quit_ = false;
  bool started_ = false;
  std::vector<WorkerHandle<Status>> threads_;
};

}  // namespace morva::imaging
