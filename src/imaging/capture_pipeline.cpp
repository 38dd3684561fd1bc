/*
 * Copies an image source to a writer, either raw or as separately compressed frames with a seek
 * index, and keeps SHA-256 digests of the bytes read and stored. The entry points choose a loop on
 * the calling thread or a pipeline according to encoder_threads. In the pipeline the caller's
 * thread fills slots, a hashing thread digests them in read order, encoders compress them in
 * parallel and a writer thread puts the results back in index order. They meet in Pipeline under
 * one mutex, and PipelineThreads must be finished before entries or digests are used.
 * CaptureStream is a source wrapper that compares passing bytes with recorded ones.
 */
#include "imaging/capture_pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/cancellation.hpp"
#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/named_thread.hpp"
#include "imaging/capture_frame_encoder.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

// One read of exactly one byte past the declared end.
Status end_check(ByteReader& reader) {
  std::uint8_t extra = 0;
  for (;;) {
    auto got = reader.read(std::span(&extra, 1));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return fail(std::move(got).error());
    }
    // The size was fixed before the capture began, so an extra byte means the image would lack the
    // source's tail.
    if (*got != 0) return invalid("source grew beyond its declared capture size");
    return {};
  }
}

SeekIndexEntry make_entry(std::uint64_t stored_offset, std::uint64_t stored_len, std::uint64_t original_offset,
                          std::uint32_t original_len, const Sha256Digest& digest) {
  SeekIndexEntry e;
  e.stored_offset = stored_offset;
  e.stored_len = stored_len;
  e.original_offset = original_offset;
  e.original_len = original_len;
  e.has_hash = true;
  e.sha256 = digest;
  return e;
}

// Reads a frame exactly, in pieces small enough that the source digest takes
// each piece while it is still in the cache.
Status read_frame(HashingReader& reader, std::span<std::uint8_t> frame) {
  constexpr std::size_t kPiece = 256 * 1024;
  // The last piece may be shorter: 600 KiB is read as 256, 256 and 88 KiB. An empty frame reads
  // nothing.
  for (std::size_t at = 0; at < frame.size(); at += kPiece)
    MORVA_CHECK(read_exact(reader, frame.subspan(at, std::min(kPiece, frame.size() - at))));
  return {};
}

// Needs consumed <= declared, or the subtraction wraps. The minimum is taken in 64 bits before
// narrowing, so a large remainder is not truncated; the last frame simply gets what is left.
std::uint32_t frame_len(std::uint64_t declared, std::uint64_t consumed) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kCaptureFrameBytes, declared - consumed));
}

// The reference path: every step of every frame on the calling thread.
Result<CaptureOutcome> capture_compressed_one_thread(HashingReader& reader, std::uint64_t s, HashingWriter& writer,
                                                     ImageFormat codec, const CaptureStopCheck& should_stop,
                                                     const CaptureProgress& progress) {
  CaptureOutcome out;
  std::vector<std::uint8_t> buffer(kCaptureFrameBytes, 0);
  std::uint64_t consumed = 0;
  while (consumed < s) {
    if (should_stop && should_stop()) return fail(operation_cancelled_error(ErrorKind::Interrupted));
    // Tested before the read, so a source that needs too many frames fails without another one
    // being read or written.
    if (out.entries.size() >= kCaptureMaxFrames) return invalid("compressed image exceeds the seek index chunk limit");
    const std::uint32_t len = frame_len(s, consumed);
    const std::span<std::uint8_t> frame(buffer.data(), len);
    MORVA_CHECK(read_frame(reader, frame));
    // The stored position before the write is the entry's offset, and the counter's growth during
    // the write is its stored length.
    const std::uint64_t p = writer.stored_bytes().load();
    // The entry's digest covers the uncompressed bytes of this frame, not what is written for it.
    const Sha256Digest d = sha256(frame);
    std::vector<std::uint8_t> encoded = MORVA_TRY(image_frame_encode(codec, frame));
    MORVA_CHECK(writer.write_all(encoded));
    out.entries.push_back(make_entry(p, writer.stored_bytes().load() - p, consumed, len, d));
    consumed += len;
    if (progress) progress(consumed, s, writer.stored_bytes().load());
  }
  // An empty image still gets one encoded frame and one entry of length 0, so the output is a
  // complete stream of the codec. Progress is not reported for it.
  if (s == 0) {
    const std::uint64_t p = writer.stored_bytes().load();
    std::vector<std::uint8_t> encoded = MORVA_TRY(image_frame_encode(codec, {}));
    MORVA_CHECK(writer.write_all(encoded));
    out.entries.push_back(make_entry(p, writer.stored_bytes().load() - p, 0, 0, sha256(std::span<const std::uint8_t>{})));
  }
  MORVA_CHECK(end_check(reader));
  out.original_size = s;
  return out;
}

// Shared state of the pipeline. Source bytes live in a fixed number of slots,
// allocated as they are first needed; the reader takes a free slot for each
// frame, and the slot comes back once both the hashing thread and the writer
// are done with it, so the source digest of frame k is always taken before
// frame k's bytes are overwritten. Frames move from `work` (read, waiting for
// an encoder) to `done` (encoded, waiting for the writer); `hashing` holds the
// same slots in read order for the hashing thread. Each slot also keeps the
// buffer its frame is encoded into, so memory stays at a fixed number of
// frames whatever the image size. Only the reader sets a slot's source
// buffer, before the frame is handed on under the lock.
struct Frame {
  // Counts up from 0 without gaps; the writer finds the next frame to write by this number.
  std::uint64_t index = 0;
  std::uint64_t original_offset = 0;
  std::size_t slot = 0;
  std::size_t len = 0;
  Sha256Digest digest{};
  // A failure travels with its frame to the writer, so it surfaces in frame order, after the
  // frames before it have been written.
  std::optional<Error> error;
};

struct HashJob {
  std::size_t slot = 0;
  std::size_t len = 0;
};

struct Pipeline {
  Pipeline(std::size_t slot_count, std::size_t bytes_per_slot)
      : slots(slot_count), encoded(slot_count), slot_users(slot_count, 0), slot_bytes(bytes_per_slot) {}

  std::mutex mutex;
  // Encoders wait on work_ready, the writer on done_ready, the hashing thread on hash_ready and
  // the reader on room. Each predicate also tests aborted, so whoever sets that flag has to wake
  // the other three.
  std::condition_variable work_ready;
  std::condition_variable done_ready;
  std::condition_variable hash_ready;
  std::condition_variable room;
  std::deque<Frame> work;
  // Ordered by index because encoders finish out of order: frame 3 can wait here while frame 2 is
  // still being compressed. The number of slots limits how many entries pile up.
  std::map<std::uint64_t, Frame> done;
  std::deque<HashJob> hashing;
  std::vector<std::unique_ptr<std::uint8_t[]>> slots;
  std::vector<EncodedFrame> encoded;  // each slot's frame once encoded
  std::vector<unsigned> slot_users;  // 2 while queued: the hashing thread and the writer
  std::vector<std::size_t> free_slots;
  // Slots below this number have been handed out at least once; the rest have no buffer yet.
  std::size_t slots_allocated = 0;
  std::size_t slot_bytes;
  unsigned encoders_running = 0;
  // Says that no more frames will be queued, not that the queues are empty; the threads still
  // drain what is there.
  bool reading_finished = false;
  bool aborted = false;  // a stop or a write failure: everyone quits early

  // Needs no lock, because the slots vector keeps its size and a slot's buffer pointer stays the
  // same once it has been queued.
  std::span<std::uint8_t> bytes(std::size_t slot, std::size_t len) { return {slots[slot].get(), len}; }
  // Under the lock.
  void release(std::size_t slot) {
    // The hashing thread and the writer may finish in either order; whichever comes second frees
    // the slot. Freeing it earlier would let the reader overwrite bytes still in use.
    if (--slot_users[slot] == 0) {
      free_slots.push_back(slot);
      room.notify_one();
    }
  }
};

// On the reader's thread: a slot for the next frame, waiting for one to come
// back when all are in use; none once the pipeline was aborted.
std::optional<std::size_t> take_slot(Pipeline& p) {
  std::size_t slot = 0;
  bool fresh = false;
  {
    std::unique_lock lock(p.mutex);
    // This wait is what holds the reader back when hashing, encoding or writing falls behind.
    p.room.wait(lock, [&] { return p.aborted || !p.free_slots.empty() || p.slots_allocated < p.slots.size(); });
    if (p.aborted) return std::nullopt;
    // Returned slots are used before new ones are allocated, so a pipeline that keeps up may never
    // need its full number of buffers.
    if (!p.free_slots.empty()) {
      slot = p.free_slots.back();
      p.free_slots.pop_back();
    } else {
      slot = p.slots_allocated++;
      fresh = true;
    }
    p.slot_users[slot] = 2;
  }
  // Allocated outside the lock so the other threads are not held up. No other thread knows this
  // slot until its frame is queued.
  if (fresh) p.slots[slot] = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(p.slot_bytes, 1));
  return slot;
}

// On the reader's thread: gives back a slot that was taken but not queued.
void return_slot(Pipeline& p, std::size_t slot) {
  // No wake-up is needed on room: the thread that waits there is the reader, which is the one
  // calling this.
  std::lock_guard lock(p.mutex);
  p.slot_users[slot] = 0;
  p.free_slots.push_back(slot);
}

// The source digest, one frame after the other in read order.
void hash_loop(Pipeline& p, HashingReader& reader) {
  for (;;) {
    HashJob job;
    {
      std::unique_lock lock(p.mutex);
      p.hash_ready.wait(lock, [&] { return p.aborted || !p.hashing.empty() || p.reading_finished; });
      // After the wait, an empty queue without an abort means reading has finished and the digest
      // covers each queued frame.
      if (p.aborted || p.hashing.empty()) break;
      job = p.hashing.front();
      p.hashing.pop_front();
    }
    // Runs without the lock, which is sound because this thread's share in slot_users keeps the
    // slot from being refilled. One thread taking jobs from the front keeps the digest in source
    // order.
    reader.absorb(p.bytes(job.slot, job.len));
    std::lock_guard lock(p.mutex);
    p.release(job.slot);
  }
}

void encoder_loop(Pipeline& p, ImageFormat codec) {
  // One encoder per thread, reused for its frames. If creation fails the thread keeps running and
  // attaches the error to the frames it takes, which is how the writer learns of it.
  auto encoder = CaptureFrameEncoder::create(codec);
  for (;;) {
    Frame frame;
    {
      std::unique_lock lock(p.mutex);
      p.work_ready.wait(lock, [&] { return p.aborted || !p.work.empty() || p.reading_finished; });
      if (p.aborted || p.work.empty()) break;
      frame = std::move(p.work.front());
      p.work.pop_front();
    }
    try {
      const std::span<const std::uint8_t> input = p.bytes(frame.slot, frame.len);
      frame.digest = sha256(input);
      if (!encoder) {
        frame.error = encoder.error();
      } else {
        // Written without the lock: the slot's output buffer belongs to this thread from here
        // until the frame is placed in done.
        auto encoded = encoder->encode(input, p.encoded[frame.slot]);
        if (!encoded) frame.error = std::move(encoded).error();
      }
    } catch (...) {
      // An exception must still yield a finished frame. If the index never reached done, the
      // writer would take the gap for the end of the image and report success.
      frame.error = Error(ErrorKind::Other, "image-encode worker panicked");
    }
    {
      std::lock_guard lock(p.mutex);
      const std::uint64_t index = frame.index;
      p.done.emplace(index, std::move(frame));
    }
    p.done_ready.notify_all();
  }
  {
    std::lock_guard lock(p.mutex);
    // Lowered after this thread's last frame has gone into done, so a count of 0 tells the writer
    // that no frame is still being encoded.
    --p.encoders_running;
  }
  p.done_ready.notify_all();
}

struct WriterResult {
  Status status;
  std::vector<SeekIndexEntry> entries;
};

// Writes the frames in index order. A raw frame is written as it was read and
// gets no entry; its progress total is `declared` too.
WriterResult writer_loop(Pipeline& p, HashingWriter& writer, std::uint64_t declared, const CaptureProgress& progress,
                         bool raw, bool digest_shared) {
  WriterResult r;
  std::uint64_t next = 0;
  for (;;) {
    Frame frame;
    {
      std::unique_lock lock(p.mutex);
      // Wakes for an abort, for the next frame in order, or when nothing can arrive any more. In a
      // raw copy frames go straight into done and encoders_running stays 0, so reading_finished
      // alone decides the last case.
      p.done_ready.wait(lock, [&] {
        return p.aborted || p.done.count(next) != 0 ||
               (p.reading_finished && p.encoders_running == 0 && p.work.empty());
      });
      if (p.aborted) break;
      auto it = p.done.find(next);
      if (it == p.done.end()) break;  // every frame read has been written
      frame = std::move(it->second);
      p.done.erase(it);
    }
    Status written;
    try {
      if (frame.error) {
        written = fail(std::move(*frame.error));
      } else {
        const std::uint64_t before = writer.stored_bytes().load();
        const std::span<const std::uint8_t> bytes =
            raw ? std::span<const std::uint8_t>(p.bytes(frame.slot, frame.len)) : p.encoded[frame.slot].bytes();
        // With a shared digest the bytes are not hashed a second time here; the writer takes over
        // the source digest once the threads have been joined.
        written = digest_shared ? writer.write_all_unhashed(bytes) : writer.write_all(bytes);
        if (written && raw) {
          if (progress) progress(frame.original_offset + frame.len, declared, writer.stored_bytes().load());
        } else if (written) {
          const auto len = static_cast<std::uint32_t>(frame.len);
          r.entries.push_back(
              make_entry(before, writer.stored_bytes().load() - before, frame.original_offset, len, frame.digest));
          // The declared != 0 test keeps an empty image silent, as on the single-threaded path.
          if (progress && declared != 0) progress(frame.original_offset + len, declared, writer.stored_bytes().load());
        }
      }
    } catch (...) {
      written = fail(ErrorKind::Other, "image-write worker panicked");
    }
    // The first failure ends the loop, so nothing is written after a hole. Setting aborted stops
    // the other threads, which are woken below once the lock has been released.
    if (!written) {
      r.status = std::move(written);
      std::lock_guard lock(p.mutex);
      p.aborted = true;
      break;
    }
    {
      std::lock_guard lock(p.mutex);
      // Comes after the write because bytes points into this slot; releasing sooner would let the
      // reader or an encoder change it midway.
      p.release(frame.slot);
    }
    ++next;
  }
  p.work_ready.notify_all();
  p.hash_ready.notify_all();
  p.room.notify_all();
  return r;
}

// Starts and, on every path, ends the threads of one pipeline: the writer,
// the hashing thread and any encoders. Ending either lets the frames already
// read run out (a source failure still lets earlier frames be written, so an
// earlier write failure wins) or, after a stop, aborts them at once.
class PipelineThreads {
 public:
  explicit PipelineThreads(std::shared_ptr<Pipeline> p) : p_(std::move(p)) {}
  PipelineThreads(const PipelineThreads&) = delete;
  PipelineThreads& operator=(const PipelineThreads&) = delete;
  // Covers early returns, such as a thread that fails to start. The threads hold references to the
  // caller's reader, writer and progress callback, so they must be joined before those go away.
  // After an explicit finish this does nothing.
  ~PipelineThreads() { (void)finish(true); }

  Status start_encoders(unsigned count, ImageFormat codec) {
    for (unsigned i = 0; i < count; ++i) {
      {
        std::lock_guard lock(p_->mutex);
        // Counted before the thread exists so that its own decrement on exit has a match; a failed
        // start takes the count back.
        ++p_->encoders_running;
      }
      auto started = spawn_named("image-encode", [p = p_, codec]() -> Status {
        encoder_loop(*p, codec);
        return {};
      });
      if (!started) {
        std::lock_guard lock(p_->mutex);
        --p_->encoders_running;
        return fail(std::move(started).error());
      }
      encoders_.push_back(std::move(*started));
    }
    return {};
  }

  Status start_hash(HashingReader& reader) {
    auto started = spawn_named("image-hash", [p = p_, &reader]() -> Status {
      hash_loop(*p, reader);
      return {};
    });
    if (!started) return fail(std::move(started).error());
    hash_.emplace(std::move(*started));
    return {};
  }

  Status start_writer(HashingWriter& writer, std::uint64_t declared, const CaptureProgress& progress, bool raw,
                      bool digest_shared = false) {
    auto started = spawn_named("image-write",
                               [p = p_, &writer, declared, &progress, raw, digest_shared]() -> Result<WriterResult> {
                                 return writer_loop(*p, writer, declared, progress, raw, digest_shared);
                               });
    if (!started) return fail(std::move(started).error());
    writer_.emplace(std::move(*started));
    return {};
  }

  // Joins every thread; the writer's entries on success, otherwise the first
  // failure among the writer's and the hashing thread's.
  Result<std::vector<SeekIndexEntry>> finish(bool abort) {
    if (finished_) return fail(ErrorKind::Other, "capture pipeline already finished");
    finished_ = true;
    {
      // The flags change under the lock, so a thread that has just tested its predicate and is
      // about to sleep cannot miss the wake-up that follows.
      std::lock_guard lock(p_->mutex);
      p_->reading_finished = true;
      if (abort) p_->aborted = true;
    }
    p_->work_ready.notify_all();
    p_->done_ready.notify_all();
    p_->hash_ready.notify_all();
    p_->room.notify_all();
    // Encoders can be joined first because they never wait for the writer: done accepts their
    // frames whether or not it is being emptied.
    for (auto& e : encoders_) (void)e.join();
    std::optional<Result<WriterResult>> written;
    if (writer_) written = writer_->join();
    Status hashed;
    if (hash_) hashed = hash_->join();
    // The writer's failure is reported ahead of the hashing thread's, and the callers look at
    // their own read error only after this returns without one.
    if (written && !*written) return fail(std::move(*written).error());
    if (written && !(*written)->status) return fail(std::move((*written)->status).error());
    if (!hashed) return fail(std::move(hashed).error());
    if (!written) return std::vector<SeekIndexEntry>{};
    return std::move((*written)->entries);
  }

 private:
  std::shared_ptr<Pipeline> p_;
  std::vector<WorkerHandle<Status>> encoders_;
  std::optional<WorkerHandle<Status>> hash_;
  std::optional<WorkerHandle<Result<WriterResult>>> writer_;
  bool finished_ = false;
};

Result<CaptureOutcome> capture_compressed_pipelined(HashingReader& reader, std::uint64_t s, HashingWriter& writer,
                                                    ImageFormat codec, const CaptureStopCheck& should_stop,
                                                    const CaptureProgress& progress, unsigned encoders) {
  // Two slots per encoder and two more, at most 24: 4 encoders get 10 slots, 11 get 24, and 16
  // also get 24 instead of 34. This fixes the memory used for frames.
  auto p = std::make_shared<Pipeline>(std::min<std::size_t>(2 * encoders + 2, 24), kCaptureFrameBytes);
  PipelineThreads threads(p);
  MORVA_CHECK(threads.start_encoders(encoders, codec));
  MORVA_CHECK(threads.start_hash(reader));
  MORVA_CHECK(threads.start_writer(writer, s, progress, false));

  // The reader: this thread. It reads the source itself, a whole frame at a
  // time; the hashing thread adds the same bytes to the source digest.
  ByteReader& source = reader.source();
  std::optional<Error> reader_error;
  bool cancelled = false;
  std::uint64_t consumed = 0;
  std::uint64_t index = 0;
  auto queue_frame = [&](std::uint32_t len) -> bool {
    const std::optional<std::size_t> slot = take_slot(*p);
    if (!slot) return false;
    // An empty image queues one frame of length 0. It skips the read but is encoded and written
    // like the others, giving the single entry the other path produces.
    if (len != 0) {
      auto read = read_exact(source, p->bytes(*slot, len));
      if (!read) {
        return_slot(*p, *slot);
        reader_error = std::move(read).error();
        return false;
      }
    }
    {
      // Both queues are filled under one lock, so the hashing thread sees frames in the same order
      // as they are numbered, and the slot's two users are in place together.
      std::lock_guard lock(p->mutex);
      Frame f;
      f.index = index;
      f.original_offset = consumed;
      f.slot = *slot;
      f.len = len;
      p->work.push_back(std::move(f));
      p->hashing.push_back(HashJob{*slot, len});
    }
    p->work_ready.notify_one();
    p->hash_ready.notify_one();
    // Advanced after queueing, because the frame records the offset at which it starts.
    consumed += len;
    ++index;
    return true;
  };

  if (s > 0) {
    while (consumed < s) {
      if (should_stop && should_stop()) {
        reader_error = operation_cancelled_error(ErrorKind::Interrupted);
        cancelled = true;
        break;
      }
      if (index >= kCaptureMaxFrames) {
        reader_error = Error(ErrorKind::InvalidData, "compressed image exceeds the seek index chunk limit");
        break;
      }
      if (!queue_frame(frame_len(s, consumed))) break;
    }
  } else {
    (void)queue_frame(0);
  }
  bool aborted;
  {
    std::lock_guard lock(p->mutex);
    aborted = p->aborted;
  }
  // The byte past the end is read from the source directly: none means no
  // change to the digest, one is a failure.
  if (!reader_error && !aborted) {
    auto checked = end_check(source);
    if (!checked) reader_error = std::move(checked).error();
  }

  // A stop discards frames still queued. After a read failure or the frame limit, cancelled is
  // false and the frames already read are written first.
  auto entries = threads.finish(cancelled);
  // Looked at before reader_error, since a write failure concerns a frame that was read earlier.
  if (!entries) return fail(std::move(entries).error());
  if (reader_error) return fail(std::move(*reader_error));
  CaptureOutcome out;
  out.entries = std::move(*entries);
  out.original_size = s;
  return out;
}

// The raw copy on three threads: this thread reads, the hashing thread takes
// the source digest and the writer thread writes and takes the stored digest,
// a few blocks apart.
Result<std::uint64_t> capture_raw_pipelined(HashingReader& reader, HashingWriter& writer, std::size_t block_bytes,
                                            const CaptureStopCheck& should_stop, const CaptureProgress& progress,
                                            std::uint64_t total) {
  // As many blocks as fit in 64 MiB, but from 2 to 8: 4 MiB blocks give 8 slots, 16 MiB blocks
  // give 4, and 64 MiB blocks give 2. The caller makes sure block_bytes is not 0.
  auto p = std::make_shared<Pipeline>(std::max<std::size_t>(2, std::min<std::size_t>(8, (64u << 20) / block_bytes)),
                                      block_bytes);
  // Reported before the threads start. Later calls come from the writer thread until it is joined,
  // so progress is not called from two threads at once.
  if (progress) progress(0, total, writer.stored_bytes().load());
  const std::uint64_t stored_start = writer.stored_bytes().load();
  // A raw copy stores exactly the bytes it reads. If neither side has hashed anything yet, both
  // digests are the same and one computation serves for both.
  const bool digest_shared = reader.hashed_bytes() == 0 && writer.hashed_bytes() == 0;
  PipelineThreads threads(p);
  MORVA_CHECK(threads.start_hash(reader));
  MORVA_CHECK(threads.start_writer(writer, total, progress, true, digest_shared));

  ByteReader& source = reader.source();
  std::optional<Error> reader_error;
  bool cancelled = false;
  std::uint64_t copied = 0;
  std::uint64_t index = 0;
  for (;;) {
    if (should_stop && should_stop()) {
      reader_error = operation_cancelled_error(ErrorKind::Interrupted);
      cancelled = true;
      break;
    }
    const std::optional<std::size_t> slot = take_slot(*p);
    // No slot means the writer failed; its error comes back from finish.
    if (!slot) break;
    std::size_t n = 0;
    for (;;) {
      // A short read is fine here: the frame takes the length actually returned, and 0 means the
      // end of the source.
      auto got = source.read(p->bytes(*slot, block_bytes));
      if (got) {
        n = *got;
        break;
      }
      if (is_retryable_interruption(got.error())) continue;
      reader_error = std::move(got).error();
      break;
    }
    std::uint64_t next = 0, stored_after = 0;
    if (!reader_error && n != 0) {
      if (__builtin_add_overflow(copied, static_cast<std::uint64_t>(n), &next))
        reader_error = Error(ErrorKind::InvalidInput, "input size overflow");
      else if (__builtin_add_overflow(stored_start + copied, static_cast<std::uint64_t>(n), &stored_after))
        reader_error = Error(ErrorKind::InvalidInput, "output size overflow");
    }
    if (reader_error || n == 0) {
      return_slot(*p, *slot);
      break;
    }
    {
      std::lock_guard lock(p->mutex);
      Frame f;
      f.index = index++;
      f.original_offset = copied;
      f.slot = *slot;
      f.len = n;
      p->done.emplace(f.index, std::move(f));
      p->hashing.push_back(HashJob{*slot, n});
    }
    p->done_ready.notify_all();
    p->hash_ready.notify_one();
    copied = next;
  }
  auto written = threads.finish(cancelled);
  if (!written) return fail(std::move(written).error());
  if (reader_error) return fail(std::move(*reader_error));
  // Must follow finish: before the join the hashing thread may still be adding to the reader's
  // digest.
  if (digest_shared) writer.adopt_digest(reader.running_digest(), reader.hashed_bytes());
  if (progress) progress(copied, total, writer.stored_bytes().load());
  return copied;
}

}  // namespace

Result<std::size_t> HashingReader::read(std::span<std::uint8_t> out) {
  auto got = source_->read(out);
  // Absorbs just the part that was filled; the rest of out holds no source bytes.
  if (got && *got) absorb(out.first(*got));
  return got;
}

Status HashingWriter::write_all(std::span<const std::uint8_t> bytes) { return write_pieces(bytes, true); }

Status HashingWriter::write_all_unhashed(std::span<const std::uint8_t> bytes) { return write_pieces(bytes, false); }

// Replaces the writer's digest and count instead of adding to them, so it fits only where the
// writer has hashed nothing itself and has stored the very bytes that running covers.
void HashingWriter::adopt_digest(const Sha256& running, std::uint64_t hashed) {
  sha_ = running;
  hashed_ = hashed;
}

Status HashingWriter::write_pieces(std::span<const std::uint8_t> bytes, bool hash) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The sink may accept less than it is offered. The loop goes on from done, so 10 bytes taken
    // as 4 and then 6 are hashed and counted once each.
    auto put = sink_->write(bytes.subspan(done));
    if (!put) {
      if (is_retryable_interruption(put.error())) continue;
      return fail(std::move(put).error());
    }
    // Without this, a sink that accepts nothing would keep the loop running forever.
    if (*put == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    if (hash) {
      sha_.update(bytes.subspan(done, *put));
      hashed_ += *put;
    }
    stored_->fetch_add(*put);
    done += *put;
  }
  return {};
}

Result<std::string> hashing_file_finish(HashingWriter& writer) {
  // A negative descriptor means there is nothing to flush. Otherwise the digest is returned only
  // after fsync has succeeded.
  if (writer.flush_fd_ >= 0 && ::fsync(writer.flush_fd_) != 0) return fail_errno(errno);
  return sha256_digest_hex(writer.sha_.finish());
}

Result<std::size_t> CaptureStream::read(std::span<std::uint8_t> out) {
  // A zero-byte read is taken below for the end of the source, so an empty request must not get
  // that far.
  if (out.empty()) return std::size_t{0};
  const std::size_t n = MORVA_TRY(source_->read(out));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(position_, static_cast<std::uint64_t>(n), &end))
    return invalid("capture stream offset overflow");
  // Relies on records_ being in ascending offset order: next_record_ only moves forward and the
  // search stops at the first record beyond this read.
  while (next_record_ < records_.size() && records_[next_record_].offset < end) {
    const CaptureRecord& r = records_[next_record_];
    const std::uint64_t r_end = r.offset + r.data.size();
    if (position_ < r_end) {
      // Compares just the overlap. For a 50-byte record at 100, a read of 0 to 120 checks its
      // first 20 bytes, and a read of 120 to 200 checks out from its start against the record from
      // byte 20 on.
      const std::uint64_t from = std::max(position_, r.offset);
      const std::uint64_t to = std::min(end, r_end);
      if (from < to &&
          std::memcmp(out.data() + (from - position_), r.data.data() + (from - r.offset), to - from) != 0)
        return invalid("partition table changed while the disk image was captured");
    }
    // The record continues past this read, so it stays current for the next one.
    if (r_end > end) break;
    ++next_record_;
  }
  position_ = end;
  if (n > 0) return n;
  // At the end of the source, a record left over was not fully seen, so the capture must not pass
  // as complete.
  if (next_record_ < records_.size()) return invalid("capture ended before all partition-table records were emitted");
  return std::size_t{0};
}

Result<std::vector<std::uint8_t>> image_frame_encode(ImageFormat codec, std::span<const std::uint8_t> input) {
  // Makes a new encoder for each call, unlike the pipeline's threads, which keep theirs. Raw is
  // refused by create.
  auto encoder = MORVA_TRY(CaptureFrameEncoder::create(codec));
  EncodedFrame out;
  MORVA_CHECK(encoder.encode(input, out));
  return out.to_vector();
}

unsigned capture_default_encoder_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown, which becomes 2 here. The result
  // is therefore above 1 and selects the pipeline.
  return std::clamp(hw, 2u, 16u);
}

Result<std::uint64_t> capture_raw(HashingReader& reader, HashingWriter& writer, std::size_t block_bytes,
                                  const CaptureStopCheck& should_stop, const CaptureProgress& progress,
                                  std::uint64_t total, const CaptureSettings& settings) {
  // For a raw copy the encoder count just selects the path; no encoder is started.
  if (settings.encoder_threads > 1)
    return capture_raw_pipelined(reader, writer, std::max<std::size_t>(block_bytes, 1), should_stop, progress, total);
  // A buffer of size 0 would make the first read return 0 and look like the end of the source.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(block_bytes, 1), 0);
  std::uint64_t copied = 0;
  if (progress) progress(0, total, writer.stored_bytes().load());
  for (;;) {
    if (should_stop && should_stop()) return fail(operation_cancelled_error(ErrorKind::Interrupted));
    auto got = reader.read(buffer);
    if (!got) {
      // Retrying from the top of the loop also checks for a stop again.
      if (is_retryable_interruption(got.error())) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) {
      if (progress) progress(copied, total, writer.stored_bytes().load());
      return copied;
    }
    std::uint64_t next = 0;
    // Both totals are checked before the write, so an overflow fails with this block not yet
    // stored.
    if (__builtin_add_overflow(copied, static_cast<std::uint64_t>(*got), &next))
      return fail(ErrorKind::InvalidInput, "input size overflow");
    std::uint64_t stored_after = 0;
    if (__builtin_add_overflow(writer.stored_bytes().load(), static_cast<std::uint64_t>(*got), &stored_after))
      return fail(ErrorKind::InvalidInput, "output size overflow");
    MORVA_CHECK(writer.write_all(std::span(buffer.data(), *got)));
    copied = next;
    if (progress) progress(copied, total, writer.stored_bytes().load());
  }
}

Result<CaptureOutcome> capture_compressed(HashingReader& reader, std::uint64_t declared_size, HashingWriter& writer,
                                          ImageFormat codec, const CaptureStopCheck& should_stop,
                                          const CaptureProgress& progress, const CaptureSettings& settings) {
  if (codec == ImageFormat::Raw) return fail(ErrorKind::InvalidInput, "raw images are not stored in frames");
  // A setting of 0 is treated like 1; larger settings are capped at 16 encoders below.
  if (settings.encoder_threads <= 1)
    return capture_compressed_one_thread(reader, declared_size, writer, codec, should_stop, progress);
  return capture_compressed_pipelined(reader, declared_size, writer, codec, should_stop, progress,
                                      std::min(settings.encoder_threads, 16u));
}

}  // namespace morva::imaging
