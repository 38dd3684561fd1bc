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

namespace morva {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

bool is_cancellation(const Error& e) { return is_operation_cancelled(e) || is_verification_cancelled(e); }

// One read of exactly one byte past the declared end.
Status end_check(HashingReader& reader) {
  std::uint8_t extra = 0;
  for (;;) {
    auto got = reader.read(std::span(&extra, 1));
    if (!got) {
      if (got.error().kind() == ErrorKind::Interrupted && !is_cancellation(got.error())) continue;
      return fail(std::move(got).error());
    }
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
    if (out.entries.size() >= kCaptureMaxFrames) return invalid("compressed image exceeds the seek index chunk limit");
    const std::uint32_t len = frame_len(s, consumed);
    const std::span<std::uint8_t> frame(buffer.data(), len);
    MORVA_CHECK(read_exact(reader, frame));
    const std::uint64_t p = writer.stored_bytes().load();
    const Sha256Digest d = sha256(frame);
    std::vector<std::uint8_t> encoded = MORVA_TRY(image_frame_encode(codec, frame));
    MORVA_CHECK(writer.write_all(encoded));
    out.entries.push_back(make_entry(p, writer.stored_bytes().load() - p, consumed, len, d));
    consumed += len;
    if (progress) progress(consumed, s, writer.stored_bytes().load());
  }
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

// Shared state of the pipeline. Frames move from `work` (read, waiting for an
// encoder) to `done` (encoded, waiting for the writer); `in_flight` counts
// both plus the frame an encoder holds, and bounds memory.
struct Frame {
  std::uint64_t index = 0;
  std::uint64_t original_offset = 0;
  std::vector<std::uint8_t> input;
  Sha256Digest digest{};
  std::optional<Error> error;
  std::vector<std::uint8_t> encoded;
};

struct Pipeline {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable done_ready;
  std::condition_variable room;
  std::deque<Frame> work;
  std::map<std::uint64_t, Frame> done;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t in_flight = 0;
  std::size_t capacity = 0;
  unsigned encoders_running = 0;
  bool reading_finished = false;
  bool aborted = false;  // a stop or a write failure: everyone quits early
};

void encoder_loop(Pipeline& p, ImageFormat codec) {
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
      frame.digest = sha256(frame.input);
      auto encoded = image_frame_encode(codec, frame.input);
      if (encoded)
        frame.encoded = std::move(*encoded);
      else
        frame.error = std::move(encoded).error();
    } catch (...) {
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
                         bool raw) {
  WriterResult r;
  std::uint64_t next = 0;
  for (;;) {
    Frame frame;
    {
      std::unique_lock lock(p.mutex);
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
        written = writer.write_all(raw ? frame.input : frame.encoded);
        if (written && raw) {
          if (progress) progress(frame.original_offset + frame.input.size(), declared, writer.stored_bytes().load());
        } else if (written) {
          const auto len = static_cast<std::uint32_t>(frame.input.size());
          r.entries.push_back(
              make_entry(before, writer.stored_bytes().load() - before, frame.original_offset, len, frame.digest));
          if (progress && declared != 0) progress(frame.original_offset + len, declared, writer.stored_bytes().load());
        }
      }
    } catch (...) {
      written = fail(ErrorKind::Other, "image-write worker panicked");
    }
    if (!written) {
      r.status = std::move(written);
      std::lock_guard lock(p.mutex);
      p.aborted = true;
      break;
    }
    {
      std::lock_guard lock(p.mutex);
      --p.in_flight;
      frame.input.clear();
      p.spare.push_back(std::move(frame.input));
    }
    p.room.notify_one();
    ++next;
  }
  p.work_ready.notify_all();
  p.room.notify_all();
  return r;
}

Result<CaptureOutcome> capture_compressed_pipelined(HashingReader& reader, std::uint64_t s, HashingWriter& writer,
                                                    ImageFormat codec, const CaptureStopCheck& should_stop,
                                                    const CaptureProgress& progress, unsigned encoders) {
  auto p = std::make_shared<Pipeline>();
  p->capacity = std::min<std::size_t>(2 * encoders + 2, 24);

  // Threads first; whatever happens below, the guard ends the pipeline and
  // joins them before the shared state goes.
  std::optional<WorkerHandle<Result<WriterResult>>> writer_thread;
  std::vector<WorkerHandle<Status>> encoder_threads;
  struct Finish {
    std::shared_ptr<Pipeline> p;
    std::optional<WorkerHandle<Result<WriterResult>>>* writer;
    std::vector<WorkerHandle<Status>>* encoders;
    std::optional<Result<WriterResult>> writer_result;
    bool done = false;
    void run(bool abort) {
      if (done) return;
      done = true;
      {
        std::lock_guard lock(p->mutex);
        p->reading_finished = true;
        if (abort) p->aborted = true;
      }
      p->work_ready.notify_all();
      p->done_ready.notify_all();
      p->room.notify_all();
      for (auto& e : *encoders) (void)e.join();
      if (*writer) writer_result = (*writer)->join();
    }
    ~Finish() { run(true); }
  } finish{p, &writer_thread, &encoder_threads};

  for (unsigned i = 0; i < encoders; ++i) {
    {
      std::lock_guard lock(p->mutex);
      ++p->encoders_running;
    }
    auto started = spawn_named("image-encode", [p, codec]() -> Status {
      encoder_loop(*p, codec);
      return {};
    });
    if (!started) {
      std::lock_guard lock(p->mutex);
      --p->encoders_running;
      return fail(std::move(started).error());
    }
    encoder_threads.push_back(std::move(*started));
  }
  auto started_writer = spawn_named("image-write", [p, &writer, s, &progress]() -> Result<WriterResult> {
    return writer_loop(*p, writer, s, progress, false);
  });
  if (!started_writer) return fail(std::move(started_writer).error());
  writer_thread.emplace(std::move(*started_writer));

  // The reader: this thread.
  std::optional<Error> reader_error;
  bool cancelled = false;
  std::uint64_t consumed = 0;
  std::uint64_t index = 0;
  auto queue_frame = [&](std::uint32_t len) -> bool {
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock lock(p->mutex);
      p->room.wait(lock, [&] { return p->aborted || p->in_flight < p->capacity; });
      if (p->aborted) return false;
      ++p->in_flight;
      if (!p->spare.empty()) {
        buffer = std::move(p->spare.back());
        p->spare.pop_back();
      }
    }
    buffer.resize(len);
    if (len != 0) {
      auto read = read_exact(reader, buffer);
      if (!read) {
        std::lock_guard lock(p->mutex);
        --p->in_flight;
        reader_error = std::move(read).error();
        return false;
      }
    }
    {
      std::lock_guard lock(p->mutex);
      Frame f;
      f.index = index;
      f.original_offset = consumed;
      f.input = std::move(buffer);
      p->work.push_back(std::move(f));
    }
    p->work_ready.notify_one();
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
  if (!reader_error && !aborted) {
    auto checked = end_check(reader);
    if (!checked) reader_error = std::move(checked).error();
  }

  // A stop ends the frames in flight at once; a failure of the source still
  // lets the frames before it be written, so an earlier write failure wins.
  finish.run(cancelled);
  Result<WriterResult> written = std::move(*finish.writer_result);
  if (!written) return fail(std::move(written).error());
  if (!written->status) return fail(std::move(written->status).error());
  if (reader_error) return fail(std::move(*reader_error));
  CaptureOutcome out;
  out.entries = std::move(written->entries);
  out.original_size = s;
  return out;
}


// The raw copy on two threads: this thread reads and takes the source digest,
// the writer thread writes and takes the stored digest, a few blocks apart.
Result<std::uint64_t> capture_raw_pipelined(HashingReader& reader, HashingWriter& writer, std::size_t block_bytes,
                                            const CaptureStopCheck& should_stop, const CaptureProgress& progress,
                                            std::uint64_t total) {
  auto p = std::make_shared<Pipeline>();
  p->capacity = std::max<std::size_t>(2, std::min<std::size_t>(8, (64u << 20) / block_bytes));
  if (progress) progress(0, total, writer.stored_bytes().load());
  const std::uint64_t stored_start = writer.stored_bytes().load();
  auto started = spawn_named("image-write", [p, &writer, total, &progress]() -> Result<WriterResult> {
    return writer_loop(*p, writer, total, progress, true);
  });
  if (!started) return fail(std::move(started).error());
  WorkerHandle<Result<WriterResult>> writer_thread = std::move(*started);
  struct Join {
    std::shared_ptr<Pipeline> p;
    WorkerHandle<Result<WriterResult>>* thread;
    std::optional<Result<WriterResult>> result;
    void run(bool abort) {
      if (result) return;
      {
        std::lock_guard lock(p->mutex);
        p->reading_finished = true;
        if (abort) p->aborted = true;
      }
      p->done_ready.notify_all();
      p->room.notify_all();
      result = thread->join();
    }
    ~Join() { run(true); }
  } join{p, &writer_thread, std::nullopt};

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
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock lock(p->mutex);
      p->room.wait(lock, [&] { return p->aborted || p->in_flight < p->capacity; });
      if (p->aborted) break;
      if (!p->spare.empty()) {
        buffer = std::move(p->spare.back());
        p->spare.pop_back();
      }
    }
    buffer.resize(block_bytes);
    std::size_t n = 0;
    for (;;) {
      auto got = reader.read(buffer);
      if (got) {
        n = *got;
        break;
      }
      if (got.error().kind() == ErrorKind::Interrupted && !is_cancellation(got.error())) continue;
      reader_error = std::move(got).error();
      break;
    }
    if (reader_error || n == 0) break;
    std::uint64_t next = 0, stored_after = 0;
    if (__builtin_add_overflow(copied, static_cast<std::uint64_t>(n), &next)) {
      reader_error = Error(ErrorKind::InvalidInput, "input size overflow");
      break;
    }
    if (__builtin_add_overflow(stored_start + copied, static_cast<std::uint64_t>(n), &stored_after)) {
      reader_error = Error(ErrorKind::InvalidInput, "output size overflow");
      break;
    }
    buffer.resize(n);
    {
      std::lock_guard lock(p->mutex);
      ++p->in_flight;
      Frame f;
      f.index = index++;
      f.original_offset = copied;
      f.input = std::move(buffer);
      p->done.emplace(f.index, std::move(f));
    }
    p->done_ready.notify_all();
    copied = next;
  }
  join.run(cancelled);
  Result<WriterResult> written = std::move(*join.result);
  if (!written) return fail(std::move(written).error());
  if (!written->status) return fail(std::move(written->status).error());
  if (reader_error) return fail(std::move(*reader_error));
  if (progress) progress(copied, total, writer.stored_bytes().load());
  return copied;
}

}  // namespace

Result<std::size_t> HashingReader::read(std::span<std::uint8_t> out) {
  auto got = source_->read(out);
  if (got && *got) sha_.update(out.first(*got));
  return got;
}

Status HashingWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto put = sink_->write(bytes.subspan(done));
    if (!put) {
      if (put.error().kind() == ErrorKind::Interrupted && !is_cancellation(put.error())) continue;
      return fail(std::move(put).error());
    }
    if (*put == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    sha_.update(bytes.subspan(done, *put));
    stored_->fetch_add(*put);
    done += *put;
  }
  return {};
}

Result<std::string> hashing_file_finish(HashingWriter& writer) {
  if (writer.flush_fd_ >= 0 && ::fsync(writer.flush_fd_) != 0) return fail_errno(errno);
  return sha256_digest_hex(writer.sha_.finish());
}

Result<std::size_t> CaptureStream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  const std::size_t n = MORVA_TRY(source_->read(out));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(position_, static_cast<std::uint64_t>(n), &end))
    return invalid("capture stream offset overflow");
  while (next_record_ < records_.size() && records_[next_record_].offset < end) {
    const CaptureRecord& r = records_[next_record_];
    const std::uint64_t r_end = r.offset + r.data.size();
    if (position_ < r_end) {
      const std::uint64_t from = std::max(position_, r.offset);
      const std::uint64_t to = std::min(end, r_end);
      if (from < to &&
          std::memcmp(out.data() + (from - position_), r.data.data() + (from - r.offset), to - from) != 0)
        return invalid("partition table changed while the disk image was captured");
    }
    if (r_end > end) break;
    ++next_record_;
  }
  position_ = end;
  if (n > 0) return n;
  if (next_record_ < records_.size()) return invalid("capture ended before all partition-table records were emitted");
  return std::size_t{0};
}

Result<std::vector<std::uint8_t>> image_frame_encode(ImageFormat codec, std::span<const std::uint8_t> input) {
  switch (codec) {
    case ImageFormat::Gzip:
      return gzip_member_encode(input, kGzipDefaultLevel);
    case ImageFormat::Zstandard:
      return zstd_frame_encode(input, ZstdFrameSettings{.level = 0, .window_log = 0, .checksum = false});
    case ImageFormat::Lz4:
      return lz4_frame_encode(input, Lz4FrameSettings{.checksums = true});
    case ImageFormat::Raw:
      break;
  }
  return fail(ErrorKind::InvalidInput, "raw images are not stored in frames");
}

unsigned capture_default_encoder_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 16u);
}

Result<std::uint64_t> capture_raw(HashingReader& reader, HashingWriter& writer, std::size_t block_bytes,
                                  const CaptureStopCheck& should_stop, const CaptureProgress& progress,
                                  std::uint64_t total, const CaptureSettings& settings) {
  if (settings.encoder_threads > 1)
    return capture_raw_pipelined(reader, writer, std::max<std::size_t>(block_bytes, 1), should_stop, progress, total);
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(block_bytes, 1), 0);
  std::uint64_t copied = 0;
  if (progress) progress(0, total, writer.stored_bytes().load());
  for (;;) {
    if (should_stop && should_stop()) return fail(operation_cancelled_error(ErrorKind::Interrupted));
    auto got = reader.read(buffer);
    if (!got) {
      if (got.error().kind() == ErrorKind::Interrupted && !is_cancellation(got.error())) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) {
      if (progress) progress(copied, total, writer.stored_bytes().load());
      return copied;
    }
    std::uint64_t next = 0;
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
  if (settings.encoder_threads <= 1)
    return capture_compressed_one_thread(reader, declared_size, writer, codec, should_stop, progress);
  return capture_compressed_pipelined(reader, declared_size, writer, codec, should_stop, progress,
                                      std::min(settings.encoder_threads, 16u));
}

}  // namespace morva
