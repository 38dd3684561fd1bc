#include "helper_client/stream_receiver.hpp"

#include <limits>

namespace morva::ssh {
namespace {

void close_channel(HelperChannelPtr& channel) {
  if (channel) channel->close();
  channel.reset();
}

}  // namespace

StreamReceiver::~StreamReceiver() {
  if (!thread_) return;
  stop_->store(true, std::memory_order_release);
  chunks_.reset();
  (void)thread_->join();
  if (decoders_) decoders_->stop();
}

Result<HelperChannelPtr> stream_receiver_run(HelperChannelPtr channel, StreamCursor cursor, Sender<ChunkItem> chunks,
                                             const std::atomic<bool>& stop, std::atomic<uint64_t>& wire_bytes,
                                             const ProgressEventSink& events, const std::atomic<bool>* operation_cancel,
                                             const FrameTiming& timing, ChunkDecodePool* decoders) {
  while (!cursor.at_end()) {
    const StreamCursor chunk_cursor = cursor;
    auto frame = stream_chunk_receive(operation_cancel, &stop, *channel, cursor, events, timing);
    if (!frame) {
      (void)chunks.send(std::unexpected(std::move(frame).error()));
      close_channel(channel);
      return fail(ErrorKind::Other, "wire receive failed");
    }
    wire_bytes.fetch_add(frame->payload.size(), std::memory_order_acq_rel);
    cursor.advance();
    if (cursor.at_end()) {
      auto end = stream_end_receive(operation_cancel, &stop, *channel, cursor, events, timing);
      if (!end) {
        (void)chunks.send(std::unexpected(std::move(end).error()));
        close_channel(channel);
        return fail(ErrorKind::Other, "wire end marker failed");
      }
    }
    ReceivedChunk chunk;
    static_cast<HelperFrame&>(chunk) = std::move(*frame);
    if (decoders) {
      // A chunk that fails to decode is reported at its place; the stream
      // goes on as when the consumer decodes (it fails the source and stops
      // the thread, or drains the rest).
      chunk.decoded = decoders->submit(HelperFrame{chunk.kind, chunk.id, std::move(chunk.payload)}, chunk_cursor);
      chunk.payload.clear();
    }
    if (chunks.send(std::move(chunk))) {
      close_channel(channel);
      return fail(ErrorKind::Interrupted, "wire consumer stopped");
    }
  }
  return channel;
}

Result<StreamReceiver> stream_receiver_spawn(HelperChannelPtr channel, StreamCursor cursor, size_t capacity,
                                             ProgressEventSink events,
                                             std::shared_ptr<std::atomic<bool>> operation_cancel, FrameTiming timing,
                                             unsigned decoders) {
  auto [sender, receiver] = morva::channel<ChunkItem>(capacity == 0 ? 1 : capacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wire = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<ChunkDecodePool> pool;
  if (decoders != 0) pool = MORVA_TRY(ChunkDecodePool::start(decoders));
  auto thread =
      spawn_named(kStreamReceiverThreadName,
                  [channel = std::move(channel), cursor, sender = std::move(sender), stop, wire, pool = pool.get(),
                   events = std::move(events), operation_cancel, timing]() mutable -> Result<HelperChannelPtr> {
                    try {
                      return stream_receiver_run(std::move(channel), cursor, std::move(sender), *stop, *wire, events,
                                                 operation_cancel.get(), timing, pool);
                    } catch (...) {
                      return fail(ErrorKind::Other, "wire receiver panicked");
                    }
                  });
  if (!thread) return fail(std::move(thread).error());
  return StreamReceiver(std::move(receiver), std::move(stop), std::move(wire), std::move(pool), std::move(*thread));
}

Result<StreamReceiverJoined> stream_receiver_join(StreamReceiver receiver) {
  receiver.chunks_.reset();
  auto thread = std::move(*receiver.thread_);
  receiver.thread_.reset();
  // The body turns anything thrown into "wire receiver panicked" itself.
  auto result = thread.join();
  if (receiver.decoders_) receiver.decoders_->stop();
  if (!result) return fail(std::move(result).error());
  return StreamReceiverJoined{std::move(*result), receiver.wire_bytes()};
}

Result<RemoteBlock> stream_chunk_decode(const HelperFrame& frame, const StreamCursor& cursor) {
  MORVA_CHECK(stream_chunk_frame_verify(frame, cursor));
  const uint64_t length = cursor.chunk_length();
  auto codec = MORVA_TRY(transport_codec_from_byte(cursor.codec));
  auto block = MORVA_TRY(data_reply_decode(std::span(frame.payload).subspan(8), codec, cursor.checksum, length,
                                           cursor.offset, cursor.level));
  if (block.data->size() != length) return fail(ErrorKind::InvalidData, "short device stream chunk");
  return block;
}

Result<RemoteBlock> stream_chunk_take(ReceivedChunk& chunk, const StreamCursor& cursor) {
  if (!chunk.decoded) return stream_chunk_decode(chunk, cursor);
  auto ticket = std::move(chunk.decoded);
  return ticket->take();
}

Result<uint64_t> stream_drain_run(SteadyTime deadline, StreamCursor cursor, HelperChannel& channel,
                                  const ProgressEventSink& events, const std::atomic<bool>* operation_cancel,
                                  const FrameTiming& timing) {
  uint64_t drained = 0;
  while (!cursor.at_end()) {
    auto frame = MORVA_TRY(helper_frame_receive_until(deadline, channel, events, operation_cancel, timing));
    MORVA_CHECK(stream_chunk_frame_verify(frame, cursor));
    drained = saturating_add(drained, frame.payload.size());
    cursor.advance();
  }
  auto end = MORVA_TRY(helper_frame_receive_until(deadline, channel, events, operation_cancel, timing));
  MORVA_CHECK(stream_end_marker_check(end, cursor.end, cursor.request_id));
  return drained;
}

namespace {

Status drain_through_thread(StreamState& state, SteadyTime deadline) {
  auto& receiver = *state.receiver;
  receiver.decode_off();
  for (;;) {
    SteadyTime now = state.timing.now();
    if (now >= deadline) return fail(ErrorKind::TimedOut, "stream drain timed out");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    auto item =
        receiver.chunks().recv_timeout(std::clamp(left, std::chrono::milliseconds(1), state.timing.poll_period));
    if (item) {
      if (!*item) return fail(std::move(*item).error());
      continue;
    }
    if (item.error() != RecvError::Closed) continue;
    const uint64_t received = receiver.wire_bytes();
    auto joined = stream_receiver_join(std::move(*state.receiver));
    state.receiver.reset();
    if (!joined) {
      state.wire_bytes = saturating_add(state.wire_bytes, received);
      return fail(std::move(joined).error());
    }
    close_channel(state.channel);
    state.channel = std::move(joined->channel);
    state.wire_bytes = saturating_add(state.wire_bytes, joined->wire_bytes);
    state.cursor.reset();
    return {};
  }
}

}  // namespace

Status stream_drain(StreamState& state, SteadyTime deadline) {
  if (state.failed) return fail(ErrorKind::Other, "device stream failed; reconnect before reading");
  if (!state.receiver) {
    auto cursor = std::move(state.cursor);
    state.cursor.reset();
    if (!cursor) return {};
    if (!state.channel) return fail(ErrorKind::NotConnected, "SSH channel closed");
    auto drained =
        stream_drain_run(deadline, *cursor, *state.channel, state.events, state.cancel_flag.get(), state.timing);
    if (!drained) {
      state.failed = true;
      return fail(std::move(drained).error());
    }
    state.wire_bytes = saturating_add(state.wire_bytes, *drained);
    return {};
  }
  auto drained = drain_through_thread(state, deadline);
  if (!drained) {
    state.failed = true;
    // The failed stream's payload still counts as received.
    if (state.receiver) state.wire_bytes = saturating_add(state.wire_bytes, state.receiver->wire_bytes());
    state.receiver.reset();
  }
  return drained;
}

}  // namespace morva::ssh
