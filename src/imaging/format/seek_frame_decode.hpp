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
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/seek_index.hpp"

namespace morva {

inline constexpr const char* kSeekFrameDecodeThreadName = "image-frame-decode";

// The decoded bytes of frame `e` of the file `fd`, checked against the entry.
Result<std::vector<std::uint8_t>> seek_frame_decode(int fd, ImageFormat codec, const SeekIndexEntry& e);

class SeekFrameDecodeAhead {
 public:
  SeekFrameDecodeAhead(int fd, ImageFormat codec, std::size_t threads, std::size_t frames);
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

}  // namespace morva
