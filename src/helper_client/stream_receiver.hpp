// The receiver of a device stream: the thread "ssh-frame-receive" that owns the
// helper channel for the length of one stream, receives and checks its chunk
// frames and its end frame, and hands the checked frames to the consumer
// through a bounded channel; the decoding of one checked chunk; and the drain
// that brings the helper channel back to a frame boundary.
//
// Threads and bounds: the receiver thread checks headers, ids, kinds, offsets
// and bounds and moves each frame's buffer into the chunk channel, whose
// capacity bounds the frames held. Spawned to decode, it hands each checked
// chunk to a ChunkDecodePool of its own (decompression and checksum) and puts
// the chunk's ticket into the channel instead of its payload, so the consumer
// meets each block, or the chunk's decode error, at that chunk's place,
// exactly as if it had decoded the frame itself; the channel's capacity then
// bounds the chunks held, decoded or not. A drain discards the decoding, as it
// drops the chunks unread. It blocks only
// in a receive (woken by data, by the stall timer, or within one poll period of
// either flag) and in a send on a full channel (woken when the consumer takes
// an item or closes its end). The first error goes into the chunk channel as an
// item and ends the thread, which then closes the helper channel. The owner
// always joins (or drops) the receiver before it touches the helper channel
// again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "helper_client/chunk_decode_pool.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/transport_wait.hpp"
#include "ssh/helper_channel.hpp"
#include "ssh/progress_event.hpp"

namespace morva::ssh {

inline constexpr const char* kStreamReceiverThreadName = "ssh-frame-receive";

// A checked chunk frame; `decoded` is set when the receiver handed it to its
// decoders (the frame's payload is then empty).
struct ReceivedChunk : HelperFrame {
  std::shared_ptr<ChunkDecodeTicket> decoded;
};

using ChunkItem = Result<ReceivedChunk>;

struct StreamReceiverJoined {
  HelperChannelPtr channel;  // positioned after the end frame
  uint64_t wire_bytes = 0;   // payload bytes of every checked chunk frame
};

class StreamReceiver {
 public:
  StreamReceiver(StreamReceiver&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        stop_(std::move(other.stop_)),
        wire_bytes_(std::move(other.wire_bytes_)),
        decoders_(std::move(other.decoders_)),
        thread_(std::move(other.thread_)) {
    other.chunks_.reset();
    other.thread_.reset();
  }
  StreamReceiver& operator=(StreamReceiver&&) = delete;
  // Without a join: sets the stop flag, closes the chunk receiver, waits for
  // the thread and discards its result (and with it the helper channel).
  ~StreamReceiver();

  Receiver<ChunkItem>& chunks() { return *chunks_; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  uint64_t wire_bytes() const { return wire_bytes_->load(std::memory_order_acquire); }
  // Chunks not decoded yet are dropped undecoded from now on.
  void decode_off() {
    if (decoders_) decoders_->discard();
  }

 private:
  friend Result<StreamReceiver> stream_receiver_spawn(HelperChannelPtr, StreamCursor, size_t, ProgressEventSink,
                                                      std::shared_ptr<std::atomic<bool>>, FrameTiming, unsigned);
  friend Result<StreamReceiverJoined> stream_receiver_join(StreamReceiver receiver);
  StreamReceiver(Receiver<ChunkItem> chunks, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<uint64_t>> wire_bytes, std::shared_ptr<ChunkDecodePool> decoders,
                 WorkerHandle<Result<HelperChannelPtr>> thread)
      : chunks_(std::move(chunks)),
        stop_(std::move(stop)),
        wire_bytes_(std::move(wire_bytes)),
        decoders_(std::move(decoders)),
        thread_(std::move(thread)) {}

  std::optional<Receiver<ChunkItem>> chunks_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<uint64_t>> wire_bytes_;
  std::shared_ptr<ChunkDecodePool> decoders_;  // stopped after the thread is joined
  std::optional<WorkerHandle<Result<HelperChannelPtr>>> thread_;
};

// Starts "ssh-frame-receive" on a channel whose stream request has been sent and
// acknowledged; with `decoders` (1 or more), the chunks are decoded by that
// many workers too. When no thread can be started the system's error is
// returned and the channel is dropped.
Result<StreamReceiver> stream_receiver_spawn(HelperChannelPtr channel, StreamCursor cursor, size_t capacity,
                                             ProgressEventSink events,
                                             std::shared_ptr<std::atomic<bool>> operation_cancel,
                                             FrameTiming timing = {}, unsigned decoders = 0);

// The thread's body: the helper channel after the end frame, or the error that
// ended it ("wire receive failed", "wire end marker failed", "wire consumer
// stopped"; the underlying error is the last item of the chunk channel).
Result<HelperChannelPtr> stream_receiver_run(HelperChannelPtr channel, StreamCursor cursor, Sender<ChunkItem> chunks,
                                             const std::atomic<bool>& stop, std::atomic<uint64_t>& wire_bytes,
                                             const ProgressEventSink& events, const std::atomic<bool>* operation_cancel,
                                             const FrameTiming& timing, ChunkDecodePool* decoders = nullptr);

// Closes the chunk receiver, then waits for the thread: the helper channel and
// the wire bytes, the thread's error, or other "wire receiver panicked".
Result<StreamReceiverJoined> stream_receiver_join(StreamReceiver receiver);

// One checked chunk frame decoded as the chunk the cursor expects ("short
// device stream chunk" when it decodes to less).
Result<RemoteBlock> stream_chunk_decode(const HelperFrame& frame, const StreamCursor& cursor);

// The block of a received chunk: its decoders' result (waited for) when the
// receiver handed it to them, else the frame decoded here.
Result<RemoteBlock> stream_chunk_take(ReceivedChunk& chunk, const StreamCursor& cursor);

// The stream state of a remote source that the drain works on.
struct StreamState {
  bool failed = false;
  std::optional<StreamReceiver> receiver;
  std::optional<StreamCursor> cursor;
  HelperChannelPtr channel;
  uint64_t wire_bytes = 0;  // adding saturates
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  ProgressEventSink events;
  FrameTiming timing;
};

// Discards the rest of the stream so that the helper channel can carry a new
// request; every failure leaves the state failed.
Status stream_drain(StreamState& state, SteadyTime deadline);

// Reads and discards the chunk frames and the end frame of a stream that runs
// on the channel itself; the payload bytes of the drained chunk frames.
Result<uint64_t> stream_drain_run(SteadyTime deadline, StreamCursor cursor, HelperChannel& channel,
                                  const ProgressEventSink& events, const std::atomic<bool>* operation_cancel,
                                  const FrameTiming& timing = {});

}  // namespace morva::ssh
