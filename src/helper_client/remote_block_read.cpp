#include "helper_client/remote_block_read.hpp"

#include <algorithm>
#include <limits>

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/remote_source.hpp"
#include "helper_client/text_clean.hpp"

namespace morva::ssh {

namespace {

using helper_protocol::FrameKind;

constexpr uint8_t kUnresolved = 255;
constexpr uint32_t kDefaultRemoteBufferMib = 256;

const FrameTiming& frames_of(const RemoteSource& source) { return remote_source_timing(source).frames; }



const std::atomic<bool>* cancel_of(const RemoteSource& source) { return source.cancel_flag.get(); }

uint32_t take_request_id(RemoteSource& source) { return source.next_request_id++; }

ReadDeviceRequest read_request(const RemoteSource& source, uint64_t offset, uint64_t length, RequestCodec codec) {
  ReadDeviceRequest request;
  request.handle_id = source.device->handle_id;
  request.source_id = source.device->source_id;
  request.prefix_fingerprint = source.device->prefix_fingerprint;
  request.offset = offset;
  request.length = static_cast<uint32_t>(length);
  request.codec = codec.codec;
  request.level = codec.level;
  request.checksum = source.checksum;
  return request;
}

// The binary source-read request of a remote regular file.
Result<std::vector<uint8_t>> file_read_request(const RemoteSource& source, uint64_t offset, uint64_t length,
                                               RequestCodec codec) {
  SourceReadRequest request;
  request.path = *source.remote_file_path;
  request.offset = offset;
  request.length = static_cast<uint32_t>(length);
  request.codec = codec.codec;
  request.level = codec.level;
  request.checksum = source.checksum;
  return source_read_request_encode(request);
}

Result<RemoteBlock> single_read(RemoteSource& source, uint64_t offset, uint64_t length, RequestCodec codec) {
  const uint32_t id = take_request_id(source);
  std::vector<uint8_t> payload;
  FrameKind kind = FrameKind::ReadDevice;
  if (source.device) {
    payload = MORVA_TRY(read_device_request_encode(read_request(source, offset, length, codec)));
  } else {
    if (!source.remote_file_path) return fail(ErrorKind::Other, "remote file path is unavailable");
    payload = MORVA_TRY(file_read_request(source, offset, length, codec));
    kind = FrameKind::SourceRead;
  }
  if (!source.helper_channel) return fail(ErrorKind::NotConnected, "SSH channel is closed");
  const FrameTiming& timing = frames_of(source);
  MORVA_TRY(helper_frame_send(*source.helper_channel, HelperFrame{kind, id, std::move(payload)}, timing));
  auto reply = MORVA_TRY(helper_frame_receive(*source.helper_channel, session_events(source.session), cancel_of(source), timing));
  if (reply.id != id) return fail(ErrorKind::InvalidData, "remote response ID mismatch");
  if (reply.kind == FrameKind::Error)
    return fail(ErrorKind::Other, utf8_lossy(std::span<const uint8_t>(reply.payload)));
  if (reply.kind != FrameKind::DataReply) return fail(ErrorKind::InvalidData, "invalid remote data response");
  source.wire_bytes = saturating_add(source.wire_bytes, reply.payload.size());
  return data_reply_decode(reply.payload, static_cast<helper_protocol::TransportCodec>(codec.codec),
                           source.checksum ? 1 : 0, length, offset, codec.level);
}

Result<StreamCursor> cursor_of(const StreamDeviceRequest& request, uint32_t id) {
  StreamCursor cursor;
  cursor.offset = request.read.offset;
  cursor.end = request.read.offset + request.total_length;
  cursor.read_length = request.read.length;
  cursor.request_id = id;
  cursor.level = request.read.level;
  cursor.codec = static_cast<uint8_t>(MORVA_TRY(transport_codec_from_byte(request.read.codec)));
  cursor.checksum = request.read.checksum ? 1 : 0;
  return cursor;
}

Status stream_request_exchange(RemoteSource& source, FrameKind kind, uint32_t id, const StreamDeviceRequest& request) {
  auto payload = MORVA_TRY(stream_device_request_encode(request));
  if (!source.helper_channel) return fail(ErrorKind::NotConnected, "SSH channel is closed");
  const FrameTiming& timing = frames_of(source);
  MORVA_TRY(helper_frame_send(*source.helper_channel, HelperFrame{kind, id, std::move(payload)}, timing));
  auto frame = MORVA_TRY(helper_frame_receive(*source.helper_channel, session_events(source.session), cancel_of(source), timing));
  MORVA_TRY(helper_response_check(frame, FrameKind::StreamAccepted, id));
  return stream_ack_receive(frame, id, request);
}

// Sends the request of the window after the running one, when follow-on
// requests are on and the planned extent goes on.
Status follow_on_send(RemoteSource& source, const StreamDeviceRequest& current, uint64_t planned_end) {
  const uint64_t stream_end = current.read.offset + current.total_length;
  if (!source.follow_on_enabled || source.continuous || stream_end >= planned_end) return {};
  StreamDeviceRequest next = stream_request_clone(current);
  next.read.offset = stream_end;
  next.total_length = std::min(planned_end - stream_end, kBoundedStreamBytes);
  next.read.length = static_cast<uint32_t>(std::min<uint64_t>(next.total_length, current.read.length));
  MORVA_TRY(helper_protocol::stream_request_check_bounds(next, source.size_bytes,
                                                         static_cast<uint32_t>(source.sector_alignment), false));
  const uint32_t id = take_request_id(source);
  auto payload = MORVA_TRY(stream_device_request_encode(next));
  if (!source.helper_channel) return fail(ErrorKind::Other, "SSH channel closed");
  MORVA_TRY(helper_frame_send(*source.helper_channel, HelperFrame{FrameKind::StreamDevice, id, std::move(payload)},
                              frames_of(source)));
  source.pending_follow_on.emplace(id, std::move(next));
  return {};
}

Result<RemoteBlock> chunk_consume_inner(RemoteSource& source, StreamCursor& cursor) {
  const uint64_t slots = stream_receive_slots(source.receive_buffer_bytes, cursor.read_length);
  if (!source.stream_receiver && slots >= 4) {
    if (!source.helper_channel) return fail(ErrorKind::Other, "SSH stream closed");
    const size_t decoded_capacity =
        stream_receiver_capacity(source.receive_buffer_bytes, cursor.read_length, cursor.codec);
    const unsigned decoders = decoded_capacity != 0 ? chunk_decoders_for_machine() : 0;
    const size_t capacity =
        decoders != 0 ? decoded_capacity : stream_receiver_capacity(source.receive_buffer_bytes, cursor.read_length);
    auto receiver =
        MORVA_TRY(stream_receiver_spawn(std::move(source.helper_channel), cursor, capacity, session_events(source.session),
                                        source.cancel_flag, frames_of(source), decoders));
    source.stream_receiver = std::make_unique<StreamReceiver>(std::move(receiver));
  }
  RemoteBlock block;
  if (source.stream_receiver) {
    auto item = source.stream_receiver->chunks().recv();
    if (!item) return fail(ErrorKind::Other, "wire receiver stopped early");
    if (!*item) return fail(std::move(*item).error());
    block = MORVA_TRY(stream_chunk_take(**item, cursor));
  } else {
    if (!source.helper_channel) return fail(ErrorKind::NotConnected, "SSH channel closed");
    auto frame = MORVA_TRY(
        helper_frame_receive(*source.helper_channel, session_events(source.session), cancel_of(source), frames_of(source)));
    source.wire_bytes = saturating_add(source.wire_bytes, frame.payload.size());
    block = MORVA_TRY(stream_chunk_decode(frame, cursor));
  }
  cursor.advance();
  if (!cursor.at_end()) {
    source.stream_cursor = cursor;
    return block;
  }
  if (source.stream_receiver) {
    const uint64_t received = source.stream_receiver->wire_bytes();
    auto joined = stream_receiver_join(std::move(*source.stream_receiver));
    source.stream_receiver.reset();
    if (!joined) {
      source.wire_bytes = saturating_add(source.wire_bytes, received);
      return fail(std::move(joined).error());
    }
    source.helper_channel = std::move(joined->channel);
    source.wire_bytes = saturating_add(source.wire_bytes, joined->wire_bytes);
  } else {
    auto end = MORVA_TRY(
        helper_frame_receive(*source.helper_channel, session_events(source.session), cancel_of(source), frames_of(source)));
    MORVA_TRY(stream_end_marker_check(end, cursor.end, cursor.request_id));
  }
  return block;
}

Result<RemoteBlock> chunk_consume(RemoteSource& source) {
  StreamCursor cursor = *source.stream_cursor;
  source.stream_cursor.reset();
  auto block = chunk_consume_inner(source, cursor);
  if (!block && source.stream_receiver) {
    // The failed stream's payload still counts as received.
    source.wire_bytes = saturating_add(source.wire_bytes, source.stream_receiver->wire_bytes());
    source.stream_receiver.reset();
  }
  return block;
}

// Makes the cursor of an acknowledged request, sends the next window's
// request and consumes the first chunk.
Result<RemoteBlock> stream_begin(RemoteSource& source, const StreamDeviceRequest& request, uint32_t id,
                                 uint64_t planned_end) {
  source.stream_cursor = MORVA_TRY(cursor_of(request, id));
  MORVA_TRY(follow_on_send(source, request, planned_end));
  return chunk_consume(source);
}

Result<RemoteBlock> stream_new(RemoteSource& source, uint64_t offset, uint64_t wanted, RequestCodec codec,
                               uint64_t planned_end) {
  const uint32_t id = take_request_id(source);
  StreamDeviceRequest request;
  request.read = read_request(source, offset, wanted, codec);
  request.total_length = source.continuous ? planned_end - offset : std::min(planned_end - offset, kBoundedStreamBytes);
  // Only a helper with an adjustable buffer ever has a value other than 256.
  if (source.remote_buffer_mib != kDefaultRemoteBufferMib) request.remote_buffer_mib = source.remote_buffer_mib;
  MORVA_TRY(helper_protocol::stream_request_check_bounds(
      request, source.size_bytes, static_cast<uint32_t>(source.sector_alignment), source.continuous));
  MORVA_TRY(stream_request_exchange(
      source, source.continuous ? FrameKind::StreamDeviceContinuous : FrameKind::StreamDevice, id, request));
  return stream_begin(source, request, id, planned_end);
}

Result<RemoteBlock> stream_adopt(RemoteSource& source, uint64_t planned_end) {
  auto [id, request] = std::move(*source.pending_follow_on);
  source.pending_follow_on.reset();
  if (!source.helper_channel) return fail(ErrorKind::Other, "SSH channel closed");
  auto frame =
      MORVA_TRY(helper_frame_receive(*source.helper_channel, session_events(source.session), cancel_of(source), frames_of(source)));
  MORVA_TRY(stream_ack_receive(frame, id, request));
  return stream_begin(source, request, id, planned_end);
}

Result<RemoteBlock> streaming_read_inner(RemoteSource& source, uint64_t offset, uint64_t wanted, RequestCodec codec) {
  const uint64_t end = planned_extent_end(source);
  if (offset >= end) return fail(ErrorKind::UnexpectedEof, "read beyond planned stream extent");
  wanted = std::min(wanted, end - offset);
  if (source.stream_cursor) {
    const StreamCursor& c = *source.stream_cursor;
    if (c.offset == offset && c.chunk_length() == wanted && c.codec == codec.codec && c.level == codec.level)
      return chunk_consume(source);
    MORVA_TRY(remote_stream_restart(source));
  }
  if (source.pending_follow_on) {
    const auto& read = source.pending_follow_on->second.read;
    if (read.offset == offset && read.length == wanted && read.codec == codec.codec && read.level == codec.level)
      return stream_adopt(source, end);
    MORVA_TRY(remote_stream_restart(source));
  }
  if (!source.device) return fail(ErrorKind::Other, "stream requires a disk handle");
  return stream_new(source, offset, wanted, codec, end);
}

// A continuous stream ends only with its helper: the helper is ended and the
// same disk opened again.
Status continuous_restart(RemoteSource& source) {
  auto close_failed = [&source](Error error) -> Status {
    source.stream_failed = true;
    remote_source_close(source);
    source.stream_cursor.reset();
    source.pending_follow_on.reset();
    return fail(std::move(error));
  };
  if (!source.device) return close_failed(Error(ErrorKind::Other, "continuous stream requires a disk handle"));
  const DeviceOpened identity = *source.device;
  const RemoteDisk* match = nullptr;
  size_t matches = 0;
  for (const auto& d : source.disk_list)
    if (remote_disk_matches_source(identity, d)) {
      match = &d;
      ++matches;
    }
  if (matches == 0) return close_failed(Error(ErrorKind::Other, "remote source identity is no longer known"));
  if (matches > 1) return close_failed(Error(ErrorKind::Other, "remote source identity is ambiguous"));
  const RemoteDisk disk = *match;
  const uint64_t wire = remote_source_wire_bytes(source);
  remote_source_close(source);
  source.stream_cursor.reset();
  source.pending_follow_on.reset();
  source.stream_failed = true;
  // The reopen takes the session's operation lock, which this source holds.
  source.operation_lock.reset();
  auto fresh = MORVA_TRY(remote_disk_open(source.session, disk, remote_source_transfer_options(source),
                                          source.force_bulk, remote_source_timing(source)));
  if (!fresh.device) {
    remote_source_drop(fresh);
    return fail(ErrorKind::Other, "reopened source handle is missing");
  }
  if (!(fresh.device->source_id == identity.source_id &&
        fresh.device->prefix_fingerprint == identity.prefix_fingerprint &&
        fresh.device->size_bytes == identity.size_bytes &&
        fresh.device->logical_sector_bytes == identity.logical_sector_bytes)) {
    remote_source_drop(fresh);
    return fail(ErrorKind::InvalidData, "remote source changed while restarting continuous stream");
  }
  fresh.remote_buffer_mib = source.remote_buffer_mib;
  fresh.resolved_compression = source.resolved_compression;
  fresh.streaming = source.streaming;
  fresh.continuous = source.continuous;
  fresh.follow_on_enabled = source.follow_on_enabled;
  fresh.receive_buffer_bytes = source.receive_buffer_bytes;
  fresh.copy_boundary = source.copy_boundary;
  fresh.position = source.position;
  fresh.wire_bytes = wire;
  fresh.cancel_flag = source.cancel_flag;
  fresh.recoveries_since_progress = source.recoveries_since_progress;
  fresh.timing = source.timing;
  remote_source_drop(source);
  source = std::move(fresh);
  return {};
}

// Moves the source's stream state into the drain's record and back.
Status drain_running(RemoteSource& source, SteadyTime deadline) {
  StreamState state;
  if (source.stream_receiver) {
    state.receiver.emplace(std::move(*source.stream_receiver));
    source.stream_receiver.reset();
  }
  state.cursor = std::move(source.stream_cursor);
  source.stream_cursor.reset();
  state.channel = std::move(source.helper_channel);
  state.wire_bytes = source.wire_bytes;
  state.cancel_flag = source.cancel_flag;
  state.events = session_events(source.session);
  state.timing = frames_of(source);
  auto drained = stream_drain(state, deadline);
  source.helper_channel = std::move(state.channel);
  source.wire_bytes = state.wire_bytes;
  if (state.receiver) source.stream_receiver = std::make_unique<StreamReceiver>(std::move(*state.receiver));
  source.stream_cursor = state.cursor;
  if (state.failed) source.stream_failed = true;
  return drained;
}

Status drain_restart(RemoteSource& source) {
  const FrameTiming& timing = frames_of(source);
  const SteadyTime deadline = timing.now() + remote_source_timing(source).restart_deadline;
  MORVA_TRY(drain_running(source, deadline));
  if (!source.pending_follow_on) return {};
  auto [id, request] = std::move(*source.pending_follow_on);
  source.pending_follow_on.reset();
  auto follow_on = [&]() -> Status {
    if (!source.helper_channel) return fail(ErrorKind::Other, "SSH channel closed");
    auto frame = MORVA_TRY(
        helper_frame_receive_until(deadline, *source.helper_channel, session_events(source.session), cancel_of(source), timing));
    MORVA_TRY(stream_ack_receive(frame, id, request));
    source.stream_cursor = MORVA_TRY(cursor_of(request, id));
    return drain_running(source, deadline);
  }();
  if (!follow_on) {
    source.stream_failed = true;
    source.stream_receiver.reset();
  }
  return follow_on;
}

}  // namespace

Result<RequestCodec> request_codec_for(uint8_t compression, int32_t compression_level) {
  switch (compression) {
    case 1: return RequestCodec{0, 0};
    case 2: return RequestCodec{1, compression_level};
    case 3: return RequestCodec{2, compression_level};
    case 4: return RequestCodec{3, 0};
    default: return fail(ErrorKind::InvalidInput, "Auto must be resolved before sending a block");
  }
}

uint64_t stream_receive_slots(uint64_t receive_buffer_bytes, uint64_t read_length) {
  return receive_buffer_bytes / (read_length + kStreamChunkReceiveExtra);
}

size_t stream_receiver_capacity(uint64_t receive_buffer_bytes, uint64_t read_length) {
  const uint64_t slots = stream_receive_slots(receive_buffer_bytes, read_length);
  return slots < 4 ? 0 : static_cast<size_t>(std::min<uint64_t>(slots - 3, 256));
}

size_t stream_receiver_capacity(uint64_t receive_buffer_bytes, uint64_t read_length, uint8_t codec) {
  // A decoded compressed block may keep its encoded bytes beside its data.
  const uint64_t per_slot =
      codec == static_cast<uint8_t>(helper_protocol::TransportCodec::Raw) ? read_length : 2 * read_length;
  return stream_receiver_capacity(receive_buffer_bytes, per_slot);
}

uint64_t planned_extent_end(const RemoteSource& source) { return source.copy_boundary.value_or(source.size_bytes); }

Result<RemoteBlock> remote_block_read(RemoteSource& source, uint64_t offset, uint64_t length, uint8_t compression) {
  const RequestCodec codec = MORVA_TRY(request_codec_for(compression, source.compression_level));
  if (source.stream_failed) return fail(ErrorKind::InvalidData, "device stream failed; reconnect before reading");
  if (!(source.streaming && source.device && source.resolved_compression != kUnresolved))
    return single_read(source, offset, length, codec);
  auto block = streaming_read_inner(source, offset, length, codec);
  if (!block) source.stream_failed = true;
  return block;
}

Status remote_stream_restart(RemoteSource& source) {
  if (source.stream_failed) return fail(ErrorKind::Other, "device stream failed; reconnect before reading");
  if (source.continuous && (source.stream_cursor || source.stream_receiver)) return continuous_restart(source);
  return drain_restart(source);
}

}  // namespace morva::ssh
