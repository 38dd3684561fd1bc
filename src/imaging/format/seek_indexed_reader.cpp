/*
 * Serves the decoded content of a stored image by position, with an empty index_ marking a raw
 * image that is read straight from its file. Opening runs in a fixed order: the metadata, then the
 * seek index, then the check of that index against the metadata and the file length, on which the
 * offset arithmetic in read depends. An indexed read tries the process's shared pieces first, then
 * this reader's cache, then a frame decoded ahead, and decodes on the spot last. The cache, the
 * decode-ahead and prefetch draw on one shared pool of buffers.
 */
#include "imaging/format/seek_indexed_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/cancellation.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidData, message); }

}  // namespace

Result<SeekIndexedReader> SeekIndexedReader::open(const std::filesystem::path& image_path) {
  auto file = MORVA_TRY(platform::input_file_open_regular(image_path));
  return prepare(image_path, std::move(file));
}

Result<SeekIndexedReader> SeekIndexedReader::prepare(const std::filesystem::path& image_path,
                                                     platform::FileHandle file) {
  const std::uint64_t stored_length = MORVA_TRY(platform::file_size(file));
  auto metadata = MORVA_TRY(image_sidecars_load_optional(image_path.string()));
  if (!metadata) {
    // Without metadata the first bytes and the file name decide the format. The check reads from
    // the handle's current offset and moves it, so the handle has to arrive at the start and is
    // set back afterwards.
    const ImageFormat format = MORVA_TRY(image_stream_header_check(file.fd(), image_path));
    MORVA_CHECK(stored_file_seek(file.fd(), 0));
    if (format != ImageFormat::Raw)
      return invalid(
          "compressed image has no seek index metadata; legacy images remain restorable; this browser requires "
          "independently framed images with a seek index");
    return SeekIndexedReader(std::move(file), stored_length, std::nullopt);
  }
  MORVA_CHECK(stored_file_seek(file.fd(), 0));
  if (metadata->compression == ImageFormat::Raw) return SeekIndexedReader(std::move(file), stored_length, std::nullopt);
  auto index = seek_index_load(image_path.string());
  if (!index) {
    // Only a missing index gets the explanatory message; other load errors are passed on
    // unchanged.
    if (index.error().kind() == ErrorKind::NotFound)
      return invalid(
          "compressed image has no seek index; legacy images remain restorable; this browser requires independently "
          "framed images with a seek index");
    return std::unexpected(std::move(index).error());
  }
  MORVA_CHECK(seek_index_check_against_metadata(*index, *metadata, stored_length));
  return SeekIndexedReader(std::move(file), stored_length, std::move(*index));
}

std::uint64_t SeekIndexedReader::decoded_length() const { return index_ ? index_->original_size : stored_length_; }

SeekIndexedReader& SeekIndexedReader::operator=(SeekIndexedReader&& other) noexcept {
  if (this == &other) return *this;
  // The old decode-ahead works on the old descriptor, so it has to go before file_ is replaced. A
  // memberwise move in declaration order would close the file first.
  ahead_.reset();
  cache_ = std::move(other.cache_);
  cached_frames_ = other.cached_frames_;
  index_ = std::move(other.index_);
  file_ = std::move(other.file_);
  stored_length_ = other.stored_length_;
  position_ = other.position_;
  frames_decoded_ = other.frames_decoded_;
  frames_decoded_ahead_ = other.frames_decoded_ahead_;
  pieces_read_ = other.pieces_read_;
  frames_prefetched_ = other.frames_prefetched_;
  decode_threads_ = other.decode_threads_;
  shared_pieces_ = other.shared_pieces_;
  buffers_ = std::move(other.buffers_);
  ahead_ = std::move(other.ahead_);
  return *this;
}

SeekIndexedReader::~SeekIndexedReader() = default;

void SeekIndexedReader::tune(const SeekReaderTuning& tuning) {
  ahead_.reset();
  // A request for 0 frames becomes 1 and one for 40 becomes 16. The lower bound matters to
  // cache_insert, which takes the last element of a full cache and so needs room for at least one
  // frame.
  cached_frames_ = std::clamp<std::size_t>(tuning.cached_frames, 1, kSeekReaderCachedFramesMax);
  if (cache_.size() > cached_frames_) cache_.resize(cached_frames_);
  shared_pieces_ = tuning.shared_pieces;
  // Remembered even when no decode-ahead is created, because prefetch takes its thread count from
  // here.
  decode_threads_ = tuning.decode_ahead_threads;
  if (index_ && tuning.decode_ahead_threads > 0 && tuning.decode_ahead_frames > 0)
    ahead_ = std::make_unique<SeekFrameDecodeAhead>(file_.fd(), index_->codec, tuning.decode_ahead_threads,
                                                    tuning.decode_ahead_frames, buffers_);
}

bool SeekIndexedReader::cache_holds(std::uint64_t frame) const {
  return std::ranges::any_of(cache_, [&](const CachedFrame& c) { return c.frame == frame; });
}

// Expects a frame that is not cached yet, as frame_get calls it after a miss. The least recently
// used frame sits at the back; its buffer returns to the pool for a later decode.
void SeekIndexedReader::cache_insert(std::uint64_t frame, std::vector<std::uint8_t> bytes) {
  if (cache_.size() >= cached_frames_) {
    buffers_->give(std::move(cache_.back().bytes));
    cache_.pop_back();
  }
  cache_.insert(cache_.begin(), CachedFrame{frame, std::move(bytes)});
}

// Called only while ahead_ exists, which implies an index. Frames already cached or held are
// passed over, and the first refused request ends the queueing.
void SeekIndexedReader::ahead_schedule(std::uint64_t frame) {
  ahead_->window_move(frame + 1);
  for (std::uint64_t next = frame + 1; next < index_->entries.size(); ++next) {
    if (cache_holds(next) || ahead_->holds(next)) continue;
    if (!ahead_->request(next, index_->entries[next])) break;
  }
}

Result<const SeekIndexedReader::CachedFrame*> SeekIndexedReader::frame_get(std::uint64_t frame) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->frame != frame) continue;
    // Moves the hit to the front and keeps the order of the rest: with frames 7, 8, 9 cached, a
    // hit on 9 gives 9, 7, 8. The returned pointer is good until the cache next changes.
    if (it != cache_.begin()) std::rotate(cache_.begin(), it, it + 1);
    return &cache_.front();
  }
  if (frame >= index_->entries.size()) return invalid("seek-indexed chunk failed length or SHA-256 validation");
  const SeekIndexEntry& entry = index_->entries[frame];
  std::optional<Result<std::vector<std::uint8_t>>> ahead;
  if (ahead_) ahead = ahead_->take(frame);
  // Has to be worked out before cache_insert: with a one-frame cache, the insert evicts frame - 1
  // and a sequential read would no longer be recognised.
  const bool sequential = ahead.has_value() || (frame > 0 && cache_holds(frame - 1));
  if (ahead && ahead->has_value()) ++frames_decoded_ahead_;
  // A failure from the decode-ahead is returned as it is, without a second attempt here.
  Result<std::vector<std::uint8_t>> decoded =
      ahead ? std::move(*ahead) : seek_frame_decode(file_.fd(), index_->codec, entry, buffers_->take());
  if (!decoded) return std::unexpected(std::move(decoded).error());
  ++frames_decoded_;
  cache_insert(frame, std::move(*decoded));
  if (ahead_ && sequential) ahead_schedule(frame);
  return &cache_.front();
}

Result<std::size_t> SeekIndexedReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || position_ >= decoded_length()) return 0;
  if (!index_) {
    const ssize_t n = ::pread(file_.fd(), out.data(), out.size(), static_cast<off_t>(position_));
    if (n < 0) return fail_errno(errno, "image read");
    position_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  const std::uint64_t frame_number = position_ / kImageFrameBytes;
  if (frame_number >= index_->entries.size()) return invalid("seek-indexed chunk failed length or SHA-256 validation");
  const SeekIndexEntry& entry = index_->entries[frame_number];
  // Position 5,000,000 falls in frame 1, which starts at 4,194,304, so within is 805,696.
  const std::uint64_t within = position_ - entry.original_offset;
  if (shared_pieces_ != SharedPieces::Unused && !cache_holds(frame_number)) {
    // An answer of 0 means no usable piece, and the read goes on to the frame.
    if (const std::size_t n = SeekSharedPieces::process().read(entry, within, out); n > 0) {
      ++pieces_read_;
      position_ += n;
      return n;
    }
  }
  const CachedFrame* frame = MORVA_TRY(frame_get(frame_number));
  const std::vector<std::uint8_t>& bytes = frame->bytes;
  if (within >= bytes.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes.size() - within));
  std::memcpy(out.data(), bytes.data() + within, n);
  if (shared_pieces_ == SharedPieces::ReadAndKeep) SeekSharedPieces::process().keep(entry, bytes, within, n);
  position_ += n;
  return n;
}

void SeekIndexedReader::prefetch(std::span<const SeekByteRange> ranges, const std::function<bool()>& stop) {
  if (!index_ || shared_pieces_ != SharedPieces::ReadAndKeep) return;
  SeekSharedPieces& pieces = SeekSharedPieces::process();
  // The ranges cut at frame ends, by frame.
  std::map<std::uint64_t, std::vector<SeekByteRange>> wanted;
  std::uint64_t taken = 0;
  for (const SeekByteRange& r : ranges) {
    // A range past the end is skipped without stopping the later ones. The test also keeps the two
    // subtractions below from wrapping.
    if (r.offset >= decoded_length() || taken >= kSeekPrefetchBytesMax) continue;
    const std::uint64_t length = std::min({r.length, decoded_length() - r.offset, kSeekPrefetchBytesMax - taken});
    taken += length;
    const std::uint64_t end = r.offset + length;
    for (std::uint64_t at = r.offset; at < end;) {
      // A range of 1,000 bytes at 4,194,000 becomes 304 bytes at the end of frame 0 and 696 at the
      // start of frame 1.
      const std::uint64_t frame = at / kImageFrameBytes;
      if (frame >= index_->entries.size()) break;
      const SeekIndexEntry& e = index_->entries[frame];
      const std::uint64_t cut = std::min(end, e.original_offset + e.original_len);
      // Without progress in this frame the loop would never end.
      if (cut <= at) break;
      const SeekByteRange within{at - e.original_offset, cut - at};
      if (e.has_hash && !pieces.holds(e, within.offset, within.length)) wanted[frame].push_back(within);
      at = cut;
    }
  }
  std::vector<SeekIndexEntry> decode;
  for (const auto& [frame, parts] : wanted) {
    // Looks the frame up directly instead of through frame_get, which would reorder the cache and
    // might decode.
    const auto cached = std::ranges::find_if(cache_, [&](const CachedFrame& c) { return c.frame == frame; });
    if (cached == cache_.end()) {
      // The map is sorted by frame, so beyond the limit the highest-numbered frames are left out.
      if (decode.size() < kSeekPrefetchFramesMax) decode.push_back(index_->entries[frame]);
      continue;
    }
    for (const SeekByteRange& p : parts)
      pieces.keep(index_->entries[frame], cached->bytes, p.offset, static_cast<std::size_t>(p.length));
  }
  if (decode.empty()) return;
  // Atomic because the callback below may run on several threads; they look up `wanted` through a
  // const reference and do not change it.
  std::atomic<std::uint64_t> decoded{0};
  const auto& parts_of = wanted;
  seek_frames_decode_each(
      file_.fd(), index_->codec, decode, std::max<std::size_t>(decode_threads_, 1), *buffers_,
      [&](const SeekIndexEntry& e, std::span<const std::uint8_t> bytes) {
        ++decoded;
        // The entry carries no frame number, so the map key is recovered from its offset.
        for (const SeekByteRange& p : parts_of.at(e.original_offset / kImageFrameBytes))
          pieces.keep(e, bytes, p.offset, static_cast<std::size_t>(p.length));
      },
      stop);
  frames_prefetched_ += decoded;
}

// A range that spans frames takes at least one read per frame. After a failure the position stays
// behind the bytes already delivered.
Status SeekIndexedReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto n = read(out.subspan(have));
    if (!n) {
      if (is_retryable_interruption(n.error())) continue;
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    have += *n;
  }
  return {};
}

}  // namespace morva::imaging
