#include "imaging/format/seek_frame_decode.hpp"

#include <algorithm>

#include "core/codec_gzip.hpp"
#include "core/codec_lz4.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/format/stored_stream_lz4.hpp"

namespace morva {
namespace {

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidData, message); }

Status lz4_range_check(int fd, const SeekIndexEntry& e) {
  if (e.stored_len > UINT64_MAX - e.stored_offset) return invalid("seek-indexed LZ4 frame offset overflow");
  if (e.stored_len == 0) return invalid("seek-indexed LZ4 frame length does not match its index");
  const std::uint64_t range_end = e.stored_offset + e.stored_len;
  const std::uint64_t now = MORVA_TRY(stored_file_length(fd));
  const std::uint64_t end = MORVA_TRY(lz4_frame_structure_check(fd, e.stored_offset, std::min(range_end, now), {}));
  if (end != range_end) return invalid("seek-indexed LZ4 frame length does not match its index");
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> seek_frame_decode(int fd, ImageFormat codec, const SeekIndexEntry& e) {
  if (codec == ImageFormat::Lz4) MORVA_CHECK(lz4_range_check(fd, e));
  StoredRangeReader range(fd, e.stored_offset, e.stored_len);
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(e.original_len, kImageFrameBytes));
  Result<std::vector<std::uint8_t>> decoded = fail(ErrorKind::Other, "no decoder");
  switch (codec) {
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
  return decoded;
}

SeekFrameDecodeAhead::SeekFrameDecodeAhead(int fd, ImageFormat codec, std::size_t threads, std::size_t frames)
    : fd_(fd), codec_(codec), threads_wanted_(threads), frames_(frames) {}

SeekFrameDecodeAhead::~SeekFrameDecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  for (auto& t : threads_) (void)t.join();
}

bool SeekFrameDecodeAhead::threads_start() {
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
      running_.push_back(job.frame);
    }
    // Nothing thrown may leave a frame marked running: a reader waits for it.
    Result<std::vector<std::uint8_t>> outcome = fail(ErrorKind::Other, "frame decode failed");
    try {
      outcome = seek_frame_decode(fd_, codec_, job.entry);
    } catch (...) {
    }
    {
      std::lock_guard lock(mutex_);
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
  if (it == done_.end()) return std::nullopt;
  Result<std::vector<std::uint8_t>> outcome = std::move(it->second);
  done_.erase(it);
  return outcome;
}

void SeekFrameDecodeAhead::window_move(std::uint64_t first) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [&](const Job& j) { return j.frame < first; });
  std::erase_if(done_, [&](const auto& d) { return d.first < first || d.first - first >= frames_; });
}

}  // namespace morva
