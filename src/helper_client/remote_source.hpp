// The remote source: an opened remote disk read like a seekable file of known
// length. remote_disk_open starts the helper (after the Force Bulk preparation
// where asked), opens the disk through sudo where needed and recovers a lost
// connection; remote_source_read serves reads from a one-block cache, from
// aligned block reads or from a device stream (remote_block_read.hpp), resolves
// the Auto compression by timing one block both ways, and on a lost connection
// reconnects, reopens the same disk, proves it unchanged (source id, prefix
// fingerprint, size, sector size) and goes on at the same position.
//
// Bounds: a read or an open that recovers `recovery_limit` times (3) without
// delivering a byte in between returns the last error instead of recovering
// again, so a helper that fails the same way every time cannot keep a caller
// reconnecting for ever. A read that fails leaves the position unchanged; a
// cancelled read reports kind other, "SSH read cancelled", never interrupted.
//
// Threads: one reader at a time; every network step is a blocking call on the
// reader's thread, except the stream receiver thread of remote_block_read.
//
// Not here: the request and stream mechanics (remote_block_read.hpp), the
// adapters to the partition readers and the capture sources
// (remote_source_adapters.hpp), the speed test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/remote_source_state.hpp"
#include "helper_client/session_recovery.hpp"
#include "platform/clock.hpp"
#include "ssh/ssh_endpoint.hpp"

namespace morva::ssh {

// Timing and bounds of a remote source, with the product's values as defaults.
struct RemoteSourceTiming {
  // Recoveries a read (or an open) makes without a delivered byte between them
  // before it returns the last error.
  int recovery_limit = kRecoveriesPerCallLimit;
  RecoveryTiming recovery;
  // Stall time, retries and poll period of every receive.
  FrameTiming frames;
  // The clock that times the two trial reads of Auto (none: the system clock).
  const platform::Clock* auto_clock = nullptr;
  // How long a close waits for the helper to end after its input ended.
  std::chrono::milliseconds close_wait{250};
  // The one deadline of a drain restart.
  std::chrono::milliseconds restart_deadline{5000};
};

// Opens `disk` on the session (whose handle is cloned). Blocks the caller.
Result<RemoteSource> remote_disk_open(const SshSession& session, const RemoteDisk& disk,
                                      const TransferOptions& options, bool force_bulk,
                                      const RemoteSourceTiming& timing = {});

// The Auto choice between two timed trial reads: none unless it took at least
// 1.1 times as long as zstd (t_none × 100 < t_zstd × 110 keeps none).
bool remote_auto_keeps_none(std::chrono::nanoseconds t_none, std::chrono::nanoseconds t_zstd);

// Up to buffer.size() bytes at the position, which advances; 0 for an empty
// buffer and at or past the end.
Result<size_t> remote_source_read(RemoteSource& source, std::span<uint8_t> buffer);

enum class SeekOrigin { Start, End, Current };

// "remote seek is outside the supported range" (invalid input) below 0 or on
// overflow, position unchanged. Never touches the helper.
Result<uint64_t> remote_source_seek(RemoteSource& source, SeekOrigin origin, int64_t offset);
void remote_source_rewind(RemoteSource& source);
uint64_t remote_source_stream_len(const RemoteSource& source);
uint64_t remote_source_stream_position(const RemoteSource& source);
Status remote_source_seek_relative(RemoteSource& source, int64_t offset);

// Stream settings, applied before the first read in this order: remote
// buffer, receive buffer, copy boundary, streaming, follow-on, continuous.
// Each checks its argument, ends the current stream, then stores the value.
Status remote_source_set_remote_buffer(RemoteSource& source, uint32_t mib);
Status remote_source_set_receive_buffer(RemoteSource& source, uint32_t mib);
Status remote_source_set_copy_boundary(RemoteSource& source, uint64_t end);
Status remote_source_enable_streaming(RemoteSource& source);
Status remote_source_enable_follow_on(RemoteSource& source);
Status remote_source_enable_continuous_streaming(RemoteSource& source);

// Payload bytes of every data and chunk frame received, a running receiver's
// included (saturating).
uint64_t remote_source_wire_bytes(const RemoteSource& source);

// The block of the last read's exchange, if a reader has not taken it yet.
std::optional<RemoteBlock> remote_source_take_last_block(RemoteSource& source);

// The transfer options the source reads with.
TransferOptions remote_source_transfer_options(const RemoteSource& source);

// The combined read-and-seek object the image engine and the preview hold;
// dropping it drops the source.
class RemoteSourceReader {
 public:
  explicit RemoteSourceReader(RemoteSource source) : source_(std::move(source)) {}
  RemoteSourceReader(RemoteSourceReader&&) noexcept = default;
  RemoteSourceReader& operator=(RemoteSourceReader&& other) noexcept {
    if (this != &other) {
      remote_source_drop(source_);
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~RemoteSourceReader() { remote_source_drop(source_); }

  Result<size_t> read(std::span<uint8_t> buffer) { return remote_source_read(source_, buffer); }
  Result<uint64_t> seek(SeekOrigin origin, int64_t offset) { return remote_source_seek(source_, origin, offset); }
  void rewind() { remote_source_rewind(source_); }
  uint64_t stream_len() const { return remote_source_stream_len(source_); }
  uint64_t stream_position() const { return remote_source_stream_position(source_); }
  Status seek_relative(int64_t offset) { return remote_source_seek_relative(source_, offset); }

  RemoteSource& source() { return source_; }
  const RemoteSource& source() const { return source_; }

 private:
  RemoteSource source_;
};

}  // namespace morva::ssh
