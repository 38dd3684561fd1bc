#include "helper_client/remote_source.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "helper_client/helper_launch.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/remote_block_read.hpp"
#include "helper_client/usb_prepare.hpp"

namespace morva::ssh {

const RemoteSourceTiming& remote_source_timing(const RemoteSource& source) {
  static const RemoteSourceTiming defaults;
  return source.timing ? *source.timing : defaults;
}

ProgressEventSink session_events(const SshSession& session) {
  auto c = session.shared ? session.current() : nullptr;
  return c ? c->events() : ProgressEventSink();
}

namespace {

constexpr uint8_t kCompressionAuto = 0;
constexpr uint8_t kCompressionNone = 1;
constexpr uint8_t kCompressionZstd = 3;
constexpr uint8_t kUnresolved = 255;
constexpr std::string_view kReadCancelled = "SSH read cancelled";




// The Force Bulk preparation of a USB disk that runs with the UAS driver.
bool needs_force_bulk(const RemoteDisk& disk, bool force_bulk) {
  return force_bulk && disk.connection && disk.connection->bus == ConnectionBus::Usb &&
         disk.connection->active_transport == UsbTransport::Uas;
}

Status force_bulk_prepare(const SshSession& handle, const RemoteDisk& disk) {
  auto c = handle.current();
  auto request = MORVA_TRY(remote_disk_request_encode(disk));
  LastSudoPassword slot;
  UsbPreparation preparation;
  preparation.client = &c->client();
  preparation.helper_path = c->remote_directory() + "/helper";
  preparation.request = std::move(request);
  preparation.host = c->host();
  preparation.username = c->username();
  preparation.helper_sha256 = c->identity().helper_identity;
  preparation.password_provider = [&handle, &slot](const std::string&, const std::string&) {
    return ssh_sudo_password_obtain(handle, slot);
  };
  auto remember = [&c, &slot] {
    if (slot.password) c->sudo_password_remember(*slot.password);
  };
  auto first = usb_transport_prepare(preparation);
  if (first) {
    remember();
    return {};
  }
  const Error& e = first.error();
  if (e.has_payload<UsbPreparationRefused>()) {
    remember();
    return fail(e);
  }
  if (e.kind() != ErrorKind::PermissionDenied || !slot.password || slot.source == 3) return fail(e);
  if (slot.source == 1) c->sudo_password_forget();
  c->core()->offered_password.store(false);
  if (!c->sudo_password_prompt()) return fail(e);
  auto typed = MORVA_TRY(sudo_password_prompt(c->sudo_password_prompt(), c->host(), c->username()));
  auto shared_typed = std::make_shared<SecretBuffer>(std::move(typed));
  preparation.password_provider = [shared_typed](const std::string&, const std::string&) {
    return std::optional<SecretBuffer>(shared_typed->clone());
  };
  MORVA_TRY(usb_transport_prepare(preparation));
  c->sudo_password_remember(*shared_typed);
  return {};
}

HelperRequestExecOptions open_request(const RemoteDisk& disk, const TransferOptions& options, bool force_bulk,
                                      bool sudo) {
  HelperRequestExecOptions request;
  request.disk = disk;
  request.options = options;
  request.force_bulk = force_bulk;
  request.sudo = sudo;
  return request;
}

// One pass of the open: the operation lock, the preparation, the open
// exchange (again through sudo on a helper permission refusal).
Result<RemoteSource> open_attempt(const SshSession& handle, const RemoteDisk& disk,
                                  const TransferOptions& options, bool force_bulk) {
  SshOperationLock lock = MORVA_TRY(session_operation_lock_take(handle));
  auto c = handle.current();
  c->events().send(progress::InventoryStarted{});
  if (needs_force_bulk(disk, force_bulk)) MORVA_TRY(force_bulk_prepare(handle, disk));
  auto source = helper_request_exec(handle, open_request(disk, options, force_bulk, false));
  if (!source && is_helper_permission_error(source.error())) {
    c->events().send(progress::PrivilegeRequired{});
    source = helper_request_exec(handle, open_request(disk, options, force_bulk, true));
  }
  if (!source) return fail(source.error());
  if (!source->device) {
    remote_source_drop(*source);
    return fail(ErrorKind::InvalidData, "remote disk was not opened");
  }
  c->events().send(progress::InventoryCompleted{source->disk_list.size()});
  source->operation_lock.emplace(std::move(lock));
  return source;
}

// A read failure, and whether the read may recover the connection for it.
struct ReadFailure {
  Error error;
  bool recoverable = true;
};

std::unexpected<ReadFailure> final_failure(Error error) {
  return std::unexpected(ReadFailure{std::move(error), false});
}
std::unexpected<ReadFailure> recoverable_failure(Error error) {
  return std::unexpected(ReadFailure{std::move(error), true});
}

size_t copy_from_cache(RemoteSource& source, std::span<uint8_t> buffer) {
  const auto& block = *source.block;
  const uint64_t skip = source.position - source.block_start;
  const uint64_t n = std::min<uint64_t>({block.size() - skip, buffer.size(), source.size_bytes - source.position});
  std::memcpy(buffer.data(), block.data() + skip, n);
  source.position += n;
  return static_cast<size_t>(n);
}

bool position_in_cache(const RemoteSource& source) {
  if (!source.block || source.block->empty()) return false;
  return source.block_start <= source.position &&
         source.position < saturating_add(source.block_start, source.block->size());
}

Result<RemoteBlock> auto_resolve(RemoteSource& source, uint64_t start, uint64_t length) {
  const platform::Clock& clock =
      remote_source_timing(source).auto_clock ? *remote_source_timing(source).auto_clock : platform::system_clock();
  auto t0 = clock.steady_now();
  auto none = MORVA_TRY(remote_block_read(source, start, length, kCompressionNone));
  auto t1 = clock.steady_now();
  auto t2 = clock.steady_now();
  auto zstd = MORVA_TRY(remote_block_read(source, start, length, kCompressionZstd));
  auto t3 = clock.steady_now();
  if (remote_auto_keeps_none(t1 - t0, t3 - t2)) {
    source.resolved_compression = kCompressionNone;
    return none;
  }
  source.resolved_compression = kCompressionZstd;
  return zstd;
}

// Steps of one read before any recovery: cancel tests, the speed test, the
// end, the cache, then one block.
std::expected<size_t, ReadFailure> read_once(RemoteSource& source, std::span<uint8_t> buffer) {
  if (source.session.shared)
    if (auto cancelled = operation_cancel_check(source.session); !cancelled) return final_failure(cancelled.error());
  if (source.cancel_flag && source.cancel_flag->load())
    return final_failure(Error(ErrorKind::Interrupted, std::string(kReadCancelled)));
  if (source.speed_test_mode) {
    if (!source.speed_test.read) return final_failure(Error(ErrorKind::Other, "speed test source has no reader"));
    auto n = source.speed_test.read(source, buffer);
    if (!n) return recoverable_failure(n.error());
    return *n;
  }
  if (buffer.empty() || source.position >= source.size_bytes) return size_t{0};
  if (position_in_cache(source)) return copy_from_cache(source, buffer);

  uint64_t start = source.position;
  uint64_t length = 0;
  if (source.sector_alignment != 0) {
    start -= start % source.sector_alignment;
    length = std::min(source.read_length, source.size_bytes - start);
    length -= length % source.sector_alignment;
  } else {
    length = std::min(source.read_length, source.size_bytes - source.position);
  }
  if (length == 0 || length > kBlockReadMaxBytes)
    return recoverable_failure(Error(ErrorKind::InvalidData, "remote source geometry cannot satisfy bounded read"));

  Result<RemoteBlock> block =
      (source.resolved_compression == kUnresolved && source.compression == kCompressionAuto)
          ? auto_resolve(source, start, length)
          : remote_block_read(
                source, start, length,
                source.resolved_compression == kUnresolved ? kCompressionNone : source.resolved_compression);
  if (!block) return recoverable_failure(block.error());
  source.block = block->data;
  source.block_start = start;
  source.last_block = std::move(*block);
  if (!position_in_cache(source))
    return recoverable_failure(Error(ErrorKind::InvalidData, "remote source geometry cannot satisfy bounded read"));
  return copy_from_cache(source, buffer);
}

// A cancelled read never reports kind interrupted.
Error read_error_classify(const RemoteSource& source, Error error) {
  if (error.kind() != ErrorKind::Interrupted) return error;
  bool cancelled = (source.cancel_flag && source.cancel_flag->load()) ||
                   (source.session.shared && !operation_cancel_check(source.session));
  return cancelled ? Error(ErrorKind::Other, std::string(kReadCancelled)) : error;
}

bool device_identity_eq(const DeviceOpened& a, const DeviceOpened& b) {
  return a.source_id == b.source_id && a.prefix_fingerprint == b.prefix_fingerprint && a.size_bytes == b.size_bytes &&
         a.logical_sector_bytes == b.logical_sector_bytes;
}

// Carries the reader's settings and position from the lost source into the
// rebuilt one, which replaces it.
void source_rebuild(RemoteSource& source, RemoteSource fresh, uint64_t wire_bytes) {
  fresh.copy_boundary = source.copy_boundary;
  fresh.cancel_flag = source.cancel_flag;
  fresh.position = source.position;
  fresh.wire_bytes = wire_bytes;
  fresh.receive_buffer_bytes = source.receive_buffer_bytes;
  fresh.remote_buffer_mib = source.remote_buffer_mib;
  fresh.streaming = source.streaming;
  fresh.follow_on_enabled = source.follow_on_enabled;
  fresh.continuous = source.continuous;
  fresh.resolved_compression = source.resolved_compression;
  fresh.recoveries_since_progress = source.recoveries_since_progress;
  fresh.timing = source.timing;
  remote_source_drop(source);
  source = std::move(fresh);
}

Status reconnect(RemoteSource& source, const Error& cause) {
  connection_loss_report(session_events(source.session), cause);
  std::optional<DeviceOpened> identity = source.device;
  std::optional<RemoteDisk> disk;
  if (identity) {
    for (const auto& d : source.disk_list)
      if (d.source_id == identity->source_id && d.prefix_fingerprint == identity->prefix_fingerprint) {
        disk = d;
        break;
      }
  }
  const uint64_t wire = remote_source_wire_bytes(source);
  const RemoteSourceTiming& timing = remote_source_timing(source);
  remote_source_close(source);
  SshSession handle = MORVA_TRY(
      ssh_session_recover(ssh_session_handle_clone_with(source.session, source.cancel_flag), timing.recovery));
  if (disk) {
    auto reopened = remote_disk_open(handle, *disk, remote_source_transfer_options(source), source.force_bulk, timing);
    // The open exchange finds the disk again by its identity, the prefix
    // fingerprint included: a disk that no longer matches is a changed source.
    if (!reopened && reopened.error().has_payload<RemoteDiskIdentityChanged>())
      return fail(ErrorKind::InvalidData, "remote source identity changed during reconnect");
    if (!reopened) return fail(reopened.error());
    RemoteSource fresh = std::move(*reopened);
    if (!fresh.device) {
      remote_source_drop(fresh);
      return fail(ErrorKind::Other, "reopened remote source missing");
    }
    if (!device_identity_eq(*fresh.device, *identity)) {
      remote_source_drop(fresh);
      return fail(ErrorKind::InvalidData, "remote source identity changed during reconnect");
    }
    source_rebuild(source, std::move(fresh), wire);
    return {};
  }
  if (source.speed_test_reopenable && source.speed_test.reopen) {
    auto fresh = MORVA_TRY(source.speed_test.reopen(handle, source.speed_test_duration, source.cancel_flag));
    source_rebuild(source, std::move(fresh), wire);
    return {};
  }
  return fail(ErrorKind::InvalidData, "remote source identity is unavailable for recovery");
}

Result<uint64_t> seek_target(uint64_t base, int64_t offset) {
  uint64_t target = 0;
  bool overflow = offset >= 0 ? __builtin_add_overflow(base, static_cast<uint64_t>(offset), &target)
                              : (static_cast<uint64_t>(-(offset + 1)) + 1 > base);
  if (offset < 0 && !overflow) target = base - (static_cast<uint64_t>(-(offset + 1)) + 1);
  if (overflow) return fail(ErrorKind::InvalidInput, "remote seek is outside the supported range");
  return target;
}

}  // namespace

bool remote_auto_keeps_none(std::chrono::nanoseconds t_none, std::chrono::nanoseconds t_zstd) {
  return static_cast<__int128>(t_none.count()) * 100 < static_cast<__int128>(t_zstd.count()) * 110;
}

TransferOptions remote_source_transfer_options(const RemoteSource& source) {
  TransferOptions options;
  options.compression = static_cast<TransferCompression>(source.compression);
  options.compression_level = source.compression_level;
  options.chunk_size = source.read_length;
  options.checksum = source.checksum;
  return options;
}

Result<RemoteSource> remote_disk_open(const SshSession& session, const RemoteDisk& disk,
                                      const TransferOptions& options, bool force_bulk,
                                      const RemoteSourceTiming& timing) {
  SshSession handle = ssh_session_handle_clone(session);
  auto shared_timing = std::make_shared<const RemoteSourceTiming>(timing);
  int recoveries = 0;
  for (;;) {
    MORVA_TRY(operation_cancel_check(handle));
    auto attempt = open_attempt(handle, disk, options, force_bulk);
    if (attempt) {
      attempt->force_bulk = force_bulk;
      attempt->timing = shared_timing;
      return attempt;
    }
    const Error& e = attempt.error();
    if (!error_is_connection_loss(e) || recoveries >= timing.recovery_limit) return fail(e);
    connection_loss_report(session_events(handle), e);
    handle = MORVA_TRY(ssh_session_recover(handle, timing.recovery));
    ++recoveries;
  }
}

Result<size_t> remote_source_read(RemoteSource& source, std::span<uint8_t> buffer) {
  for (;;) {
    auto attempt = read_once(source, buffer);
    if (attempt) {
      if (*attempt > 0) source.recoveries_since_progress = 0;
      return *attempt;
    }
    ReadFailure failure = std::move(attempt.error());
    // A source without a connection (a helper on a local channel) has nothing to recover.
    if (!failure.recoverable || !source.session.initial || !error_is_connection_loss(failure.error) ||
        source.recoveries_since_progress >= remote_source_timing(source).recovery_limit)
      return fail(read_error_classify(source, std::move(failure.error)));
    ++source.recoveries_since_progress;
    if (auto rebuilt = reconnect(source, failure.error); !rebuilt)
      return fail(read_error_classify(source, rebuilt.error()));
    if (source.speed_test_mode && source.speed_test.restarted) return fail(source.speed_test.restarted());
  }
}

Result<uint64_t> remote_source_seek(RemoteSource& source, SeekOrigin origin, int64_t offset) {
  uint64_t target = 0;
  switch (origin) {
    case SeekOrigin::Start:
      if (offset < 0) return fail(ErrorKind::InvalidInput, "remote seek is outside the supported range");
      target = static_cast<uint64_t>(offset);
      break;
    case SeekOrigin::End: target = MORVA_TRY(seek_target(source.size_bytes, offset)); break;
    case SeekOrigin::Current: target = MORVA_TRY(seek_target(source.position, offset)); break;
  }
  source.position = target;
  return target;
}

void remote_source_rewind(RemoteSource& source) { source.position = 0; }
uint64_t remote_source_stream_len(const RemoteSource& source) { return source.size_bytes; }
uint64_t remote_source_stream_position(const RemoteSource& source) { return source.position; }

Status remote_source_seek_relative(RemoteSource& source, int64_t offset) {
  source.position = MORVA_TRY(seek_target(source.position, offset));
  return {};
}

Status remote_source_set_remote_buffer(RemoteSource& source, uint32_t mib) {
  if (mib < 64 || mib > 512) return fail(ErrorKind::InvalidInput, "remote buffer must be 64–512 MiB");
  if (mib != 256 && !source.capabilities.configurable_stream_buffer)
    return fail(ErrorKind::Unsupported, "helper does not support adjustable remote buffers; update the helper");
  MORVA_TRY(remote_stream_restart(source));
  source.remote_buffer_mib = mib;
  return {};
}

Status remote_source_set_receive_buffer(RemoteSource& source, uint32_t mib) {
  if (mib > 500) return fail(ErrorKind::InvalidInput, "receive buffer exceeds 500 MiB");
  MORVA_TRY(remote_stream_restart(source));
  source.receive_buffer_bytes = uint64_t{mib} * 1'048'576;
  return {};
}

Status remote_source_set_copy_boundary(RemoteSource& source, uint64_t end) {
  if (end == 0 || end > source.size_bytes || !source.device || source.sector_alignment == 0 ||
      end % source.sector_alignment != 0)
    return fail(ErrorKind::InvalidInput, "invalid stream copy boundary");
  MORVA_TRY(remote_stream_restart(source));
  source.copy_boundary = end;
  return {};
}

Status remote_source_enable_streaming(RemoteSource& source) {
  if (!source.capabilities.device_streaming)
    return fail(ErrorKind::Unsupported, "helper does not support device streaming");
  MORVA_TRY(remote_stream_restart(source));
  source.streaming = true;
  return {};
}

Status remote_source_enable_follow_on(RemoteSource& source) {
  source.follow_on_enabled = true;
  return {};
}

Status remote_source_enable_continuous_streaming(RemoteSource& source) {
  if (!source.capabilities.continuous_device_streaming)
    return fail(ErrorKind::Unsupported, "helper does not support continuous streaming");
  MORVA_TRY(remote_stream_restart(source));
  source.continuous = true;
  return {};
}

uint64_t remote_source_wire_bytes(const RemoteSource& source) {
  return saturating_add(source.wire_bytes, source.stream_receiver ? source.stream_receiver->wire_bytes() : 0);
}

std::optional<RemoteBlock> remote_source_take_last_block(RemoteSource& source) {
  return std::exchange(source.last_block, std::nullopt);
}

}  // namespace morva::ssh
