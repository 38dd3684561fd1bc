/*
 * Supplies byte streams for capture: each wraps a disk or another reader, cuts it off at a planned
 * length or lays generated bytes over and after it. The bounded readers count down a remaining
 * length and treat an early end of the device as an error, so a short source cannot pass for a
 * complete one. The compact-GPT reader chooses what to emit from its position, and a seek rebuilds
 * the cursors that reading depends on. The remote reader also hands the helper's encoded frame to
 * a shared slot after a read.
 */
#include "imaging/capture_sources.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morva::imaging {
namespace {

// The position `offset` away from `base`, when it lies in [0, limit].
std::optional<std::uint64_t> seek_target(std::uint64_t base, std::int64_t offset, std::uint64_t limit) {
  // Works in unsigned 64-bit arithmetic so that neither direction can wrap. With base 100 and
  // limit 120, an offset of -30 gives 70, while +30 gives 130 and is refused.
  std::uint64_t target = 0;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target)) return std::nullopt;
  } else {
    // Negating the smallest int64 directly would overflow, so one is added before negating and
    // restored afterwards: -5 becomes 4, then 5.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return std::nullopt;
    target = base - back;
  }
  if (target > limit) return std::nullopt;
  return target;
}

}  // namespace

void byte_range_overlay(std::span<std::uint8_t> buffer, std::uint64_t read_offset, std::size_t bytes_read,
                        std::uint64_t range_offset, std::span<const std::uint8_t> range) {
  // Intersects the two half-open ranges, so a range split over several short reads is applied
  // piece by piece. A read of 100 bytes at 500 and a 512-byte range at 512 meet in [512, 600): 88
  // bytes go to buffer index 12 from range index 0.
  const std::uint64_t from = std::max(read_offset, range_offset);
  const std::uint64_t to = std::min(read_offset + bytes_read, range_offset + range.size());
  if (from >= to) return;
  std::memcpy(buffer.data() + (from - read_offset), range.data() + (from - range_offset), to - from);
}

Result<std::size_t> BoundedDiskSource::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  const std::size_t got = MORVA_TRY(disk_->read(out.first(want)));
  // Zero is an error here because bytes are still owed and the request was not empty.
  if (got == 0) return fail(ErrorKind::UnexpectedEof, "device ended before reported geometry");
  left_ -= got;
  return got;
}

CompactGptSource::CompactGptSource(ByteReader& inner, const disk::CompactGptPlan& plan,
                                   std::function<Status(std::uint64_t)> inner_seek)
    : inner_(&inner),
      inner_seek_(std::move(inner_seek)),
      mbr_(plan.mbr),
      primary_header_(plan.primary_header),
      entries_(plan.source.entries_padded),
      backup_header_(plan.backup_header),
      boundary_(plan.boundary_bytes),
      total_(plan.target_bytes),
      backup_array_offset_(plan.backup_array_lba * plan.sector_bytes) {}

Result<std::size_t> CompactGptSource::read(std::span<std::uint8_t> out) {
  if (out.empty() || position_ >= total_) return std::size_t{0};
  std::size_t n = 0;
  // One call serves one region, so it may return fewer bytes than asked even in the middle of the
  // image.
  if (position_ < boundary_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), boundary_ - position_));
    n = MORVA_TRY(inner_->read(out.first(want)));
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "source ended before partition boundary");
    byte_range_overlay(out, position_, n, 0, mbr_);
    byte_range_overlay(out, position_, n, mbr_.size(), primary_header_);
  } else if (position_ < backup_array_offset_) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), backup_array_offset_ - position_));
    std::memset(out.data(), 0, n);
  } else if (array_cursor_ < entries_.size()) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), entries_.size() - array_cursor_));
    std::memcpy(out.data(), entries_.data() + array_cursor_, n);
    array_cursor_ += n;
  } else {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), backup_header_.size() - header_cursor_));
    std::memcpy(out.data(), backup_header_.data() + header_cursor_, n);
    header_cursor_ += n;
  }
  position_ += n;
  return n;
}

Result<std::uint64_t> CompactGptSource::seek(disk::SeekFrom from, std::int64_t offset) {
  const std::uint64_t base = from == disk::SeekFrom::Start ? 0 : from == disk::SeekFrom::End ? total_ : position_;
  const auto target = seek_target(base, offset, total_);
  if (!target) return fail(ErrorKind::InvalidInput, "compact GPT image seek is outside its output bounds");
  // The inner reader matters only below the boundary; later regions come from memory. It moves
  // before any state here changes, so a failed inner seek leaves position and cursors as they
  // were.
  if (*target < boundary_ && inner_seek_) MORVA_CHECK(inner_seek_(*target));
  position_ = *target;
  // Turns an absolute position into progress within a region. For start 1000 and length 200, 900
  // gives 0, 1050 gives 50 and 1300 gives 200; a full array cursor is what sends read() on to the
  // backup header.
  auto clamp = [](std::uint64_t pos, std::uint64_t start, std::uint64_t len) {
    return pos <= start ? 0 : std::min(pos - start, len);
  };
  array_cursor_ = clamp(*target, backup_array_offset_, entries_.size());
  header_cursor_ = clamp(*target, backup_array_offset_ + entries_.size(), backup_header_.size());
  return *target;
}

std::optional<EncodedFrameCandidate> encoded_frame_candidate_from(HelperEncodedFrame frame) {
  const bool lends_digest = frame.decoded && frame.decoded_digest;
  if (!frame.usable && !lends_digest) return std::nullopt;
  EncodedFrameCandidate candidate;
  candidate.source_offset = frame.source_offset;
  candidate.decoded = std::move(frame.decoded);
  if (lends_digest) candidate.decoded_digest = frame.decoded_digest;
  candidate.storable = frame.usable;
  // A lend-only candidate leaves here without codec, level or encoded bytes.
  if (!frame.usable) return candidate;
  candidate.codec = frame.codec;
  candidate.level = frame.level;
  // The proof records the address of the decoded buffer. Moving the shared pointer keeps that
  // address, and the candidate's own reference keeps the buffer alive.
  if (frame.digest && candidate.decoded)
    candidate.proof = EncodedFrameProof{.decoded_identity = candidate.decoded.get(),
                                        .encoded_sha256 = *frame.digest,
                                        .codec = frame.codec,
                                        .level = frame.level};
  candidate.encoded = std::move(frame.bytes);
  return candidate;
}

Result<std::size_t> RemoteCaptureSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = MORVA_TRY(source_->read(out));
  if (payload_) payload_->store(source_->payload_bytes_received());
  // The frame is taken out even when there is no slot. A new frame replaces the slot's content,
  // possibly with nothing; a read without a frame leaves the slot untouched.
  if (auto frame = source_->take_encoded_frame()) {
    if (slot_) {
      auto guard = slot_->lock_unpoisoned();
      if (!guard) return fail(ErrorKind::Other, "encoded frame slot is poisoned");
      **guard = encoded_frame_candidate_from(std::move(*frame));
    }
  }
  return n;
}

Result<std::size_t> BoundedRemoteSource::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  const std::size_t got = MORVA_TRY(source_->read(out.first(want)));
  if (got == 0) return fail(ErrorKind::UnexpectedEof, "remote disk ended before planned image boundary");
  left_ -= got;
  return got;
}

Result<std::uint64_t> BoundedRemoteSource::seek(disk::SeekFrom from, std::int64_t offset) {
  const std::uint64_t position = source_->remote().position();
  std::uint64_t end = 0;
  // The end is not stored but derived from position plus remaining bytes, so both must move
  // together. At position 1000 with 500 left the end is 1500; seeking -100 from the end gives
  // position 1400 and 100 left.
  if (__builtin_add_overflow(position, left_, &end)) end = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t base = from == disk::SeekFrom::Start ? 0 : from == disk::SeekFrom::End ? end : position;
  const auto target = seek_target(base, offset, end);
  if (!target) return fail(ErrorKind::InvalidInput, "bounded image source seek is outside its length");
  source_->remote().set_position(*target);
  left_ = end - *target;
  return *target;
}

}  // namespace morva::imaging
