// The state of one remote source: the record a reader of a remote disk (or of
// a speed-test stream) owns, with the session it reads over, the helper's
// channel, the stream in flight and its settings, and the close that ends the
// helper. What reads, seeks and recovers it is remote_source.hpp,
// remote_block_read.hpp and session_recovery.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/stream_receiver.hpp"
#include "helper_protocol/payloads.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh {

// An opened remote disk behind a running helper (or the helper ssh_connect
// started, before any disk is opened). The open exchange builds it; the
// reading, seeking, streaming and recovery live in remote_source.hpp and
// remote_block_read.hpp. Owned by one reader at a time; moved, never shared.
struct RemoteSource;
struct RemoteSourceTiming;

// What a speed-test source does that a disk source does not; set by the speed
// test when it builds such a source, empty otherwise.
struct SpeedTestHooks {
  // Serves one read of a speed-test source.
  std::function<Result<size_t>(RemoteSource&, std::span<uint8_t>)> read;
  // Rebuilds the source after a reconnect on the new handle.
  std::function<Result<RemoteSource>(const SshSession&, uint8_t duration, CancelFlag)> reopen;
  // The error a read returns once the source was rebuilt after a reconnect.
  std::function<Error()> restarted;
};

struct RemoteSource {
  SshSession session;
  CancelFlag cancel_flag;  // the read cancel flag
  std::optional<SshOperationLock> operation_lock;
  HelperChannelPtr helper_channel;
  SshConnectionDetails details;
  HelperCapabilities capabilities;
  std::vector<RemoteDisk> disk_list;
  std::optional<std::string> remote_file_path;
  std::optional<helper_protocol::DeviceOpened> device;
  uint64_t size_bytes = 0;
  uint64_t sector_alignment = 0;
  uint64_t position = 0;
  uint64_t block_start = 0;
  std::shared_ptr<const std::vector<uint8_t>> block;
  std::optional<RemoteBlock> last_block;
  uint64_t read_length = 4u << 20;
  int32_t compression_level = 0;
  uint8_t compression = 4;           // TransferCompression: 0 auto, 1 none, 2 gzip, 3 zstd, 4 lz4
  bool checksum = true;
  uint8_t resolved_compression = 4;  // 1 to 4; 255 while Auto is unresolved
  uint32_t next_request_id = 3;
  std::unique_ptr<StreamReceiver> stream_receiver;
  std::optional<StreamCursor> stream_cursor;
  std::optional<std::pair<uint32_t, helper_protocol::StreamDeviceRequest>> pending_follow_on;
  bool stream_failed = false;
  bool streaming = false;
  bool continuous = false;
  bool follow_on_enabled = false;
  std::optional<uint64_t> copy_boundary;
  uint32_t remote_buffer_mib = 256;
  uint64_t receive_buffer_bytes = 0;
  uint64_t wire_bytes = 0;
  bool force_bulk = false;
  SteadyTime last_activity{};
  uint8_t read_retries = 0;
  bool speed_test_mode = false;
  bool speed_test_reopenable = false;
  uint8_t speed_test_duration = 0;
  uint32_t speed_test_id = 3;
  std::vector<uint8_t> speed_test_buffer;
  size_t speed_test_buffer_offset = 0;
  SpeedTestHooks speed_test;
  // Recoveries made since a read last delivered a byte (bounded by the timing).
  int recoveries_since_progress = 0;
  // Timing and bounds (tests shorten them); carried over reconnects.
  std::shared_ptr<const RemoteSourceTiming> timing;
};

// Stops a running stream, ends the helper's input (waiting at most 250 ms for
// it to close) and drops the channel; errors are ignored. The source keeps
// everything else, its operation lock included (remote_source_drop releases it).
void remote_source_close(RemoteSource& source);

// The source's timing and bounds; the defaults when it carries none.
const RemoteSourceTiming& remote_source_timing(const RemoteSource& source);
// The progress sink of the session's current connection; a silent one when
// the handle has no session.
ProgressEventSink session_events(const SshSession& session);

}  // namespace morva::ssh
