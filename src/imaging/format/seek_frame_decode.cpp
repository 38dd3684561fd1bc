/*
 * Turns seek index entries into checked decoded bytes, one frame at a time, and runs that step on
 * several threads. seek_frames_decode_each shares out a list through an atomic counter, while
 * SeekFrameDecodeAhead moves each frame from queue_ to running_ to done_ under one mutex and
 * decodes outside it. Both draw their vectors from SeekFrameBuffers, so memory circulates between
 * decodes. SeekSharedPieces stands apart: the decode functions here do not touch it, and its users
 * must call keep before read can find anything.
 */
#include "imaging/format/seek_frame_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/format/stored_stream_lz4.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidData, message); }

Status lz4_range_check(int fd, const SeekIndexEntry& e) {
  // Must come before the sum below, which could otherwise wrap to a small range end.
  if (e.stored_len > UINT64_MAX - e.stored_offset) return invalid("seek-indexed LZ4 frame offset overflow");
  if (e.stored_len == 0) return invalid("seek-indexed LZ4 frame length does not match its index");
  const std::uint64_t range_end = e.stored_offset + e.stored_len;
  const std::uint64_t now = MORVA_TRY(stored_file_length(fd));
  // The limit is clamped to the bytes the file has now. With offset 1000, length 500 and a file of
  // 1300 bytes the limit is 1300, while the end must still come out as 1500 to be accepted.
  const std::uint64_t end = MORVA_TRY(lz4_frame_structure_check(fd, e.stored_offset, std::min(range_end, now), {}));
  if (end != range_end) return invalid("seek-indexed LZ4 frame length does not match its index");
  return {};
}

// Reads `decoder` into `out` until it ends or `limit` bytes are there.
Result<std::vector<std::uint8_t>> decode_into(ByteReader& decoder, std::vector<std::uint8_t> out, std::size_t limit) {
  // A reused buffer may hold bytes of an earlier frame; the final resize cuts off whatever this
  // decode did not overwrite.
  out.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    const std::size_t n = MORVA_TRY(decoder.read(std::span<std::uint8_t>(out).subspan(have)));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

}  // namespace

std::vector<std::uint8_t> SeekFrameBuffers::take() {
  std::lock_guard lock(mutex_);
  // An empty vector is a valid answer: decode_into grows it to the size it needs.
  if (spare_.empty()) return {};
  std::vector<std::uint8_t> out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

void SeekFrameBuffers::give(std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  // A vector without capacity would fill one of the four places and save no allocation later.
  if (spare_.size() < 4 && buffer.capacity() > 0) spare_.push_back(std::move(buffer));
}

SeekSharedPieces& SeekSharedPieces::process() {
  static SeekSharedPieces pieces;
  return pieces;
}

std::size_t SeekSharedPieces::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = 0;
  // The first eight digest bytes are already well spread, so they serve as the hash. The piece
  // number goes into the upper half to part the pieces of one frame, which share digest and
  // length.
  std::memcpy(&h, k.sha256.data(), sizeof h);
  return static_cast<std::size_t>(h ^ (std::uint64_t{k.piece} << 32) ^ k.length);
}

std::size_t SeekSharedPieces::read(const SeekIndexEntry& e, std::uint64_t within, std::span<std::uint8_t> out) {
  if (!e.has_hash || out.empty()) return 0;
  // Byte 70000 of a frame lies in piece 1 at position 4464, so one call copies at most 61072
  // bytes. A longer range takes further calls.
  const Key key{e.sha256, e.original_len, static_cast<std::uint32_t>(within / kPieceBytes)};
  std::lock_guard lock(mutex_);
  auto it = places_.find(key);
  if (it == places_.end()) return 0;
  // splice moves the list node without invalidating iterators, so the entry in places_ stays
  // right.
  kept_.splice(kept_.begin(), kept_, it->second);
  const std::vector<std::uint8_t>& bytes = kept_.front().bytes;
  const std::size_t at = static_cast<std::size_t>(within % kPieceBytes);
  if (at >= bytes.size()) return 0;
  const std::size_t n = std::min(out.size(), bytes.size() - at);
  // Copied under the lock, because a keep on another thread may drop this piece as soon as the
  // lock is free.
  std::memcpy(out.data(), bytes.data() + at, n);
  return n;
}

bool SeekSharedPieces::holds(const SeekIndexEntry& e, std::uint64_t within, std::uint64_t length) {
  if (!e.has_hash || length == 0) return false;
  // The last byte decides the last piece: 10 bytes from 65530 end at 65539 and need pieces 0 and
  // 1, while 6 bytes end at 65535 and need only piece 0. The answer can be out of date once the
  // lock is released, so a later read may still return 0.
  const std::uint64_t first = within / kPieceBytes, last = (within + length - 1) / kPieceBytes;
  std::lock_guard lock(mutex_);
  for (std::uint64_t piece = first; piece <= last; ++piece)
    if (!places_.contains(Key{e.sha256, e.original_len, static_cast<std::uint32_t>(piece)})) return false;
  return true;
}

void SeekSharedPieces::keep(const SeekIndexEntry& e, std::span<const std::uint8_t> frame, std::uint64_t within,
                            std::size_t length) {
  if (!e.has_hash || length == 0) return;
  const std::uint64_t first = within / kPieceBytes, last = (within + length - 1) / kPieceBytes;
  std::lock_guard lock(mutex_);
  for (std::uint64_t piece = first; piece <= last; ++piece) {
    const Key key{e.sha256, e.original_len, static_cast<std::uint32_t>(piece)};
    if (auto it = places_.find(key); it != places_.end()) {
      kept_.splice(kept_.begin(), kept_, it->second);
      continue;
    }
    // A piece is stored from its own start and not from `within`, since read finds bytes by their
    // position in the piece.
    const std::size_t from = static_cast<std::size_t>(piece * kPieceBytes);
    if (from >= frame.size()) break;
    const std::size_t n = std::min(kPieceBytes, frame.size() - from);
    kept_.push_front(Piece{key, std::vector<std::uint8_t>(frame.begin() + from, frame.begin() + from + n)});
    places_[key] = kept_.begin();
    if (kept_.size() > kKept) {
      // The map entry goes first because its key is read from the list node that pop_back
      // destroys.
      places_.erase(kept_.back().key);
      kept_.pop_back();
    }
  }
}

void SeekSharedPieces::clear() {
  std::lock_guard lock(mutex_);
  places_.clear();
  kept_.clear();
}

Result<std::vector<std::uint8_t>> seek_frame_decode(int fd, ImageFormat codec, const SeekIndexEntry& e,
                                                    std::vector<std::uint8_t> buffer) {
  if (codec == ImageFormat::Lz4) MORVA_CHECK(lz4_range_check(fd, e));
  StoredRangeReader range(fd, e.stored_offset, e.stored_len);
  // Decoding is allowed one byte more than cap, so a frame that is too long is noticed and not
  // silently cut. An entry of 1000 bytes may yield 1001, which then fails the length comparison
  // below.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(e.original_len, kImageFrameBytes));
  Result<std::vector<std::uint8_t>> decoded = fail(ErrorKind::Other, "no decoder");
  switch (codec) {
    case ImageFormat::Raw:
      return invalid("raw image does not contain compressed chunks");
    case ImageFormat::Gzip: {
      auto d = MORVA_TRY(GzipStreamDecoder::over_reader(range, 32 * 1024));
      decoded = decode_into(d, std::move(buffer), cap + 1);
      break;
    }
    case ImageFormat::Zstandard: {
      auto d = MORVA_TRY(ZstdStreamDecoder::over_reader(range, kZstdWindowLogSeekFrame));
      decoded = decode_into(d, std::move(buffer), cap + 1);
      break;
    }
    case ImageFormat::Lz4: {
      auto d = MORVA_TRY(Lz4StreamDecoder::over_reader(range, 128 * 1024, /*single_frame=*/true));
      decoded = decode_into(d, std::move(buffer), cap + 1);
      break;
    }
  }
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (decoded->size() > kImageFrameBytes) return invalid("decoded chunk exceeds the cache bound");
  // An entry without a digest is checked by its length alone.
  if (decoded->size() != e.original_len || (e.has_hash && sha256(*decoded) != e.sha256))
    return invalid("seek-indexed chunk failed length or SHA-256 validation");
  return decoded;
}

void seek_frames_decode_each(int fd, ImageFormat codec, std::span<const SeekIndexEntry> entries, std::size_t threads,
                             SeekFrameBuffers& buffers,
                             const std::function<void(const SeekIndexEntry&, std::span<const std::uint8_t>)>& use,
                             const std::function<bool()>& stop) {
  // Each increment hands one index to one thread, so no entry is decoded twice. `use` and `stop`
  // run on several threads at once and must allow for that.
  std::atomic<std::size_t> next{0};
  const auto work = [&]() -> Status {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      if (stop && stop()) break;
      Result<std::vector<std::uint8_t>> decoded = fail(ErrorKind::Other, "frame decode failed");
      try {
        decoded = seek_frame_decode(fd, codec, entries[i], buffers.take());
        // An exception from the decode or from `use` ends only this entry. If `use` threw,
        // `decoded` still holds its bytes and the buffer is given back below.
        if (decoded) use(entries[i], *decoded);
      } catch (...) {
      }
      if (decoded) buffers.give(std::move(*decoded));
    }
    return {};
  };
  std::vector<WorkerHandle<Status>> helpers;
  const std::size_t wanted = std::min(threads, entries.size());
  for (std::size_t i = 1; i < wanted; ++i) {
    auto t = spawn_named(kSeekFrameDecodeThreadName, work);
    // Too few helpers only slow the work down: the calling thread runs the same loop and takes the
    // entries that are left.
    if (!t) break;
    helpers.push_back(std::move(*t));
  }
  (void)work();
  // The helpers use `next` and the parameters by reference, so they must end before this function
  // returns.
  for (auto& t : helpers) (void)t.join();
}

SeekFrameDecodeAhead::SeekFrameDecodeAhead(int fd, ImageFormat codec, std::size_t threads, std::size_t frames,
                                           std::shared_ptr<SeekFrameBuffers> buffers)
    : fd_(fd), codec_(codec), buffers_(std::move(buffers)), threads_wanted_(threads), frames_(frames) {}

SeekFrameDecodeAhead::~SeekFrameDecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // Joined without the mutex, which the threads need in order to see quit_ or to finish their
  // current frame.
  for (auto& t : threads_) (void)t.join();
}

bool SeekFrameDecodeAhead::threads_start() {
  // Runs with mutex_ held by request. Set before any spawn, so a failed start is not tried again;
  // new threads wait at the mutex until request releases it.
  started_ = true;
  for (std::size_t i = 0; i < threads_wanted_; ++i) {
    auto t = spawn_named(kSeekFrameDecodeThreadName, [this]() -> Status {
      decode_loop();
      return {};
    });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
  return !threads_.empty();
}

void SeekFrameDecodeAhead::decode_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      job = queue_.front();
      queue_.pop_front();
      // Done under the same lock as the pop, so holds and take never find the frame in neither
      // place.
      running_.push_back(job.frame);
    }
    // Nothing thrown may leave a frame marked running: a reader waits for it.
    Result<std::vector<std::uint8_t>> outcome = fail(ErrorKind::Other, "frame decode failed");
    try {
      outcome = seek_frame_decode(fd_, codec_, job.entry, buffers_->take());
    } catch (...) {
    }
    {
      std::lock_guard lock(mutex_);
      // The frame is listed exactly once, because request refuses a frame that is already queued,
      // running or decoded. Leaving running_ and entering done_ under one lock keeps a waiting
      // take from finding nothing.
      running_.erase(std::find(running_.begin(), running_.end(), job.frame));
      if (!quit_) done_.insert_or_assign(job.frame, std::move(outcome));
    }
    changed_.notify_all();
  }
}

bool SeekFrameDecodeAhead::holds(std::uint64_t frame) {
  std::lock_guard lock(mutex_);
  return done_.contains(frame) || std::ranges::find(running_, frame) != running_.end() ||
         std::ranges::any_of(queue_, [&](const Job& j) { return j.frame == frame; });
}

bool SeekFrameDecodeAhead::request(std::uint64_t frame, const SeekIndexEntry& e) {
  if (threads_wanted_ == 0 || frames_ == 0) return false;
  {
    std::lock_guard lock(mutex_);
    if (!started_ && !threads_start()) return false;
    if (threads_.empty()) return false;
    if (done_.contains(frame) || std::ranges::find(running_, frame) != running_.end() ||
        std::ranges::any_of(queue_, [&](const Job& j) { return j.frame == frame; }))
      return false;
    // A decoded frame keeps its place until take or window_move removes it. With frames_ at 4, one
    // queued, two running and one decoded frame fill the window.
    if (queue_.size() + running_.size() + done_.size() >= frames_) return false;
    queue_.push_back(Job{frame, e});
  }
  changed_.notify_one();
  return true;
}

std::optional<Result<std::vector<std::uint8_t>>> SeekFrameDecodeAhead::take(std::uint64_t frame) {
  std::unique_lock lock(mutex_);
  const auto pending = [&] {
    return std::ranges::find(running_, frame) != running_.end() ||
           std::ranges::any_of(queue_, [&](const Job& j) { return j.frame == frame; });
  };
  changed_.wait(lock, [&] { return !pending(); });
  auto it = done_.find(frame);
  // No value means the frame is not here, which differs from a contained error, where its decode
  // was tried and failed.
  if (it == done_.end()) return std::nullopt;
  Result<std::vector<std::uint8_t>> outcome = std::move(it->second);
  done_.erase(it);
  return outcome;
}

void SeekFrameDecodeAhead::window_move(std::uint64_t first) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [&](const Job& j) { return j.frame < first; });
  for (auto it = done_.begin(); it != done_.end();) {
    // With `first` 10 and frames_ 4, frames 10 to 13 stay while 9 and 14 go. Testing the order
    // first keeps the unsigned subtraction from wrapping. Running frames are left alone and may
    // still land in done_ behind the window, where a later call drops them.
    if (it->first >= first && it->first - first < frames_) {
      ++it;
      continue;
    }
    if (it->second) buffers_->give(std::move(*it->second));
    it = done_.erase(it);
  }
}

}  // namespace morva::imaging
