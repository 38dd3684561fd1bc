// An in-memory remote disk for the SSH job tests: reads are served in aligned
// blocks of the chunk size, as the helper's block reads are, and every whole
// 4 MiB block comes with the helper-encoded frame of its bytes (the helper's
// encoders, with the digest taken as the transport takes it). Every block
// also lends its bytes and their digest, as a checksummed transfer does.
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/named_thread.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "ssh_jobs/ssh_job_types.hpp"

namespace morva::ssh_jobs::test {

struct FakeDisk {
  std::vector<std::uint8_t> bytes;
  std::uint32_t sector = 512;
  helper_protocol::TransportCodec codec = helper_protocol::TransportCodec::Zstd;
  std::int32_t level = 0;
  std::uint64_t chunk = 4u << 20;
  std::string host_key = "SHA256:fakehostkey";
  // Replaces the encoded bytes of every whole frame with this many bytes.
  std::optional<std::size_t> oversized_frames;
  std::atomic<std::uint64_t> reads{0};
  // Sets `cancel` once a read reaches this offset (0: never).
  std::uint64_t cancel_at_offset = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Blocks lend their bytes with their SHA-256; the block at
  // `wrong_digest_block` (an offset inside it) lends a digest of other bytes.
  bool lend_digests = true;
  std::optional<std::uint64_t> wrong_digest_block;
  // Flips the byte at `flip_offset` once a read reaches `flip_after` (0: never).
  std::uint64_t flip_after = 0;
  std::uint64_t flip_offset = 0;
  // The registry and kernel names of the threads that read frames.
  std::mutex names_mutex;
  std::set<std::pair<std::string, std::string>> reader_names;
};

class FakeJobSource final : public JobRemoteSource {
 public:
  explicit FakeJobSource(std::shared_ptr<FakeDisk> disk) : disk_(std::move(disk)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const auto& bytes = disk_->bytes;
    if (out.empty() || position_ >= bytes.size()) return std::size_t{0};
    const std::uint64_t block_start = position_ / disk_->chunk * disk_->chunk;
    const std::uint64_t block_end = std::min<std::uint64_t>(block_start + disk_->chunk, bytes.size());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), block_end - position_));
    std::memcpy(out.data(), bytes.data() + position_, n);
    block_take(block_start, block_end);
    if (block_end - block_start == (4u << 20) && disk_->codec != helper_protocol::TransportCodec::Raw) {
      const auto& decoded = block_;
      auto chunk = *helper_protocol::transport_chunk_encode(disk_->codec, *decoded, disk_->level);
      imaging::HelperEncodedFrame frame;
      frame.usable = true;
      frame.codec = static_cast<std::uint8_t>(disk_->codec);
      frame.level = disk_->level;
      frame.source_offset = block_start;
      frame.decoded = decoded;
      frame.bytes.assign(chunk.begin() + helper_protocol::kTransportChunkHeaderBytes, chunk.end());
      if (disk_->oversized_frames) frame.bytes.resize(*disk_->oversized_frames, 0);
      frame.digest = sha256(frame.bytes);
      frame_ = std::move(frame);
      payload_ += chunk.size();
    } else {
      frame_ = imaging::HelperEncodedFrame{};
      payload_ += n;
    }
    if (disk_->lend_digests) {
      frame_->decoded = block_;
      frame_->source_offset = block_start;
      frame_->decoded_digest = block_digest_;
    }
    position_ += n;
    disk_->reads += 1;
    if (n == (4u << 20) || n == disk_->chunk) {
      char kernel[16] = {};
      ::prctl(PR_GET_NAME, kernel);
      std::lock_guard lock(disk_->names_mutex);
      disk_->reader_names.emplace(current_thread_name(), kernel);
    }
    if (disk_->flip_after != 0 && position_ >= disk_->flip_after) {
      disk_->bytes[disk_->flip_offset] ^= 0xff;
      block_.reset();
      disk_->flip_after = 0;
    }
    if (disk_->cancel_at_offset != 0 && position_ >= disk_->cancel_at_offset && disk_->cancel)
      disk_->cancel->store(true);
    return n;
  }
  std::uint64_t position() const override { return position_; }
  void set_position(std::uint64_t p) override { position_ = p; }
  std::uint64_t payload_bytes_received() const override { return payload_; }
  std::optional<imaging::HelperEncodedFrame> take_encoded_frame() override {
    return std::exchange(frame_, std::nullopt);
  }
  std::uint64_t size_bytes() const override { return disk_->bytes.size(); }
  std::uint32_t logical_sector_bytes() const override { return disk_->sector; }
  bool can_stream() const override { return true; }
  bool can_stream_continuously() const override { return true; }
  Status set_remote_buffer(std::uint32_t) override { return {}; }
  Status set_receive_buffer(std::uint32_t) override { return {}; }
  Status set_copy_boundary(std::uint64_t) override { return {}; }
  Status enable_streaming() override { return {}; }
  Status enable_continuous_streaming() override { return {}; }
  RemoteSessionFacts session_facts() const override {
    return RemoteSessionFacts{disk_->host_key, std::string("AES-256-GCM"), std::nullopt};
  }

 private:
  // The block's bytes and their digest, as the transport's cache holds the
  // block of the last reply: taken again only for another block.
  void block_take(std::uint64_t start, std::uint64_t end) {
    if (block_ && block_start_ == start && block_->size() == end - start) return;
    const auto& bytes = disk_->bytes;
    block_ = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin() + start, bytes.begin() + end);
    block_digest_ = sha256(*block_);
    if (disk_->wrong_digest_block && *disk_->wrong_digest_block / disk_->chunk == start / disk_->chunk)
      block_digest_[0] ^= 0xff;
    block_start_ = start;
  }

  std::shared_ptr<FakeDisk> disk_;
  std::shared_ptr<const std::vector<std::uint8_t>> block_;
  Sha256Digest block_digest_{};
  std::uint64_t block_start_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t payload_ = 0;
  std::optional<imaging::HelperEncodedFrame> frame_;
};

}  // namespace morva::ssh_jobs::test
