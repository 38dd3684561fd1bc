// The sources disk images are captured from: a bounded disk reader, the
// compact-GPT reader that turns a GPT disk into a valid, smaller disk on the
// fly, and the same two over a remote disk for SSH image jobs.
//
// The remote sources are written against RemoteSourceAccess, the shape of an
// opened remote disk that the SSH transport provides: reads at a position it
// keeps, a running count of payload bytes from the helper, and the
// helper-encoded frame of the data just read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"
#include "core/sha256.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_source.hpp"
#include "disk/raw_disk.hpp"

namespace morva::imaging {

// Copies the part of [range_offset, range_offset + range.size()) that falls
// into the bytes just read, [read_offset, read_offset + bytes_read), over them.
void byte_range_overlay(std::span<std::uint8_t> buffer, std::uint64_t read_offset, std::size_t bytes_read,
                        std::uint64_t range_offset, std::span<const std::uint8_t> range);

// A disk's sequential reads as a ByteReader.
class PartitionSourceReader final : public ByteReader {
 public:
  explicit PartitionSourceReader(disk::PartitionSource& disk) : disk_(&disk) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return disk_->read(out); }

 private:
  disk::PartitionSource* disk_;
};

// The first `limit` bytes of a disk read in order from offset 0.
class BoundedDiskSource final : public ByteReader {
 public:
  BoundedDiskSource(disk::PartitionSource& disk, std::uint64_t limit) : disk_(&disk), left_(limit) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  disk::PartitionSource* disk_;
  std::uint64_t left_;
};

// The compact GPT disk made from a disk and its plan: the disk's bytes up to
// the boundary with the plan's protective MBR and primary header laid over
// the first sectors, then zeros up to the backup array, the array again and
// the backup header. The inner reader must stand at offset 0.
class CompactGptSource final : public ByteReader {
 public:
  // `inner_seek` moves the inner reader (only the remote instance can seek).
  CompactGptSource(ByteReader& inner, const disk::CompactGptPlan& plan,
                   std::function<Status(std::uint64_t)> inner_seek = {});
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // "compact GPT image seek is outside its output bounds" below 0 or past the total.
  Result<std::uint64_t> seek(disk::SeekFrom from, std::int64_t offset);
  std::uint64_t total() const { return total_; }

 private:
  ByteReader* inner_;
  std::function<Status(std::uint64_t)> inner_seek_;
  disk::Bytes mbr_;
  disk::Bytes primary_header_;
  disk::Bytes entries_;
  disk::Bytes backup_header_;
  std::uint64_t position_ = 0;
  std::uint64_t boundary_;
  std::uint64_t total_;
  std::uint64_t backup_array_offset_;
  std::uint64_t array_cursor_ = 0;
  std::uint64_t header_cursor_ = 0;
};

// A frame the helper encoded for the data just read, and whether it can be
// stored as an image frame as it is. `bytes` are the encoded data as sent;
// `decoded` is the block they decoded to on arrival and `digest` the SHA-256
// of `bytes` taken then (present with `usable`). `decoded_digest` is the
// helper's SHA-256 of `decoded`, checked on arrival; a block that cannot be
// stored as sent (raw, or not a whole frame) may still lend it, with
// `decoded` and `source_offset`.
struct HelperEncodedFrame {
  std::vector<std::uint8_t> bytes;
  bool usable = false;
  std::uint8_t codec = 0;  // transport codec byte: 0 raw, 1 gzip, 2 zstd, 3 LZ4 frame
  std::int32_t level = 0;
  std::uint64_t source_offset = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> decoded;
  std::optional<Sha256Digest> digest;
  std::optional<Sha256Digest> decoded_digest;
};

// What the remote capture needs of an opened remote disk.
class RemoteSourceAccess {
 public:
  virtual ~RemoteSourceAccess() = default;
  // Up to out.size() bytes at the position, which advances; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  virtual std::uint64_t position() const = 0;
  virtual void set_position(std::uint64_t position) = 0;
  // Payload bytes received from the helper: earlier connections plus the
  // active stream, the largest value on overflow.
  virtual std::uint64_t payload_bytes_received() const = 0;
  // Takes out the helper-encoded frame of the data just read, if it kept one.
  virtual std::optional<HelperEncodedFrame> take_encoded_frame() = 0;
};

// What a candidate was proven against when it arrived: the decoded buffer
// (by identity), the SHA-256 of the encoded bytes, their codec and level.
struct EncodedFrameProof {
  const std::vector<std::uint8_t>* decoded_identity = nullptr;
  Sha256Digest encoded_sha256{};
  std::uint8_t codec = 0;
  std::int32_t level = 0;
};

// A helper-encoded frame the SSH image capture may store as it is, once it is
// proven to decode to the captured bytes. A candidate that is not `storable`
// has no encoded bytes: it only lends its decoded block and that block's
// checked digest, so that a frame equal to the block need not be hashed again.
struct EncodedFrameCandidate {
  std::vector<std::uint8_t> encoded;
  std::uint8_t codec = 0;  // the ImageFormat / transport codec number
  std::int32_t level = 0;
  std::uint64_t source_offset = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> decoded;
  std::optional<EncodedFrameProof> proof;
  std::optional<Sha256Digest> decoded_digest;  // the helper's SHA-256 of `decoded`, checked on arrival
  bool storable = true;
};

// The candidate shared with the SSH image capture: at most one, the frame of
// the last helper reply.
using EncodedFrameSlot = PoisonLock<std::optional<EncodedFrameCandidate>>;

// The candidate of a helper frame: storable when the frame is marked usable,
// else one that lends only its decoded block with its checked digest; none
// when the frame has neither.
std::optional<EncodedFrameCandidate> encoded_frame_candidate_from(HelperEncodedFrame frame);

// Reads a remote disk and publishes, after each read, the payload count and
// the helper's frame of the bytes just read.
class RemoteCaptureSource final : public ByteReader {
 public:
  RemoteCaptureSource(RemoteSourceAccess& source, std::shared_ptr<std::atomic<std::uint64_t>> payload_bytes,
                      std::shared_ptr<EncodedFrameSlot> frame_slot)
      : source_(&source), payload_(std::move(payload_bytes)), slot_(std::move(frame_slot)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  RemoteSourceAccess& remote() { return *source_; }

 private:
  RemoteSourceAccess* source_;
  std::shared_ptr<std::atomic<std::uint64_t>> payload_;
  std::shared_ptr<EncodedFrameSlot> slot_;
};

// A remote disk up to a planned boundary; readable and seekable.
class BoundedRemoteSource final : public ByteReader {
 public:
  BoundedRemoteSource(RemoteCaptureSource& source, std::uint64_t limit) : source_(&source), left_(limit) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // "bounded image source seek is outside its length" below 0, on overflow or past the end.
  Result<std::uint64_t> seek(disk::SeekFrom from, std::int64_t offset);

 private:
  RemoteCaptureSource* source_;
  std::uint64_t left_;
};

}  // namespace morva::imaging
