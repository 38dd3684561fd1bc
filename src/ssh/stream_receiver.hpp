// The receiver of a device stream: the thread "ssh-frame-receive" that owns the
// helper channel for the length of one stream, receives and checks its chunk
// frames and its end frame, and hands the checked frames to the consumer
// through a bounded channel; the decoding of one checked chunk; and the drain
// that brings the helper channel back to a frame boundary.
//
// Threads and bounds: the receiver thread checks headers, ids, kinds, offsets
// and bounds and moves each frame's buffer into the chunk channel, whose
// capacity bounds the frames held. Spawned to decode, it also decodes each
// checked chunk and verifies its checksum, then frees the frame's payload, so
// the item carries the decoded block (or the chunk's decode error, which the
// consumer meets at that chunk's place, exactly as if it had decoded the frame
// itself); a drain turns the decoding off, as it discards the chunks unread. It blocks only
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
#include "ssh/helper_channel.hpp"
#include "ssh/helper_frame_io.hpp"
#include "ssh/helper_payload_codec.hpp"
#include "ssh/progress_event.hpp"
#include "ssh/transport_wait.hpp"

namespace morva::ssh {

inline constexpr const char* kStreamReceiverThreadName = "ssh-frame-receive";

// A checked chunk frame; `block` is set when the receiver decoded it (the
// frame's payload is then empty).
struct ReceivedChunk : HelperFrame {
  std::optional<Result<RemoteBlock>> block;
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
        decode_(std::move(other.decode_)),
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
  // Chunks received after this are passed on undecoded.
  void decode_off() { decode_->store(false, std::memory_order_release); }

 private:
  friend Result<StreamReceiver> stream_receiver_spawn(HelperChannelPtr, StreamCursor, size_t, ProgressEventSink,
                                                      std::shared_ptr<std::atomic<bool>>, FrameTiming, bool);
  friend Result<StreamReceiverJoined> stream_receiver_join(StreamReceiver receiver);
  StreamReceiver(Receiver<ChunkItem> chunks, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<uint64_t>> wire_bytes, std::shared_ptr<std::atomic<bool>> decode,
                 WorkerHandle<Result<HelperChannelPtr>> thread)
      : chunks_(std::move(chunks)),
        stop_(std::move(stop)),
        wire_bytes_(std::move(wire_bytes)),
        decode_(std::move(decode)),
        thread_(std::move(thread)) {}

  std::optional<Receiver<ChunkItem>> chunks_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<uint64_t>> wire_bytes_;
  std::shared_ptr<std::atomic<bool>> decode_;
  std::optional<WorkerHandle<Result<HelperChannelPtr>>> thread_;
};

// Starts "ssh-frame-receive" on a channel whose stream request has been sent and
// acknowledged; with `decode`, the thread decodes each chunk too. When no
// thread can be started the system's error is returned and the channel is
// dropped.
Result<StreamReceiver> stream_receiver_spawn(HelperChannelPtr channel, StreamCursor cursor, size_t capacity,
                                             ProgressEventSink events,
                                             std::shared_ptr<std::atomic<bool>> operation_cancel,
                                             FrameTiming timing = {}, bool decode = false);

// The thread's body: the helper channel after the end frame, or the error that
// ended it ("wire receive failed", "wire end marker failed", "wire consumer
// stopped"; the underlying error is the last item of the chunk channel).
Result<HelperChannelPtr> stream_receiver_run(HelperChannelPtr channel, StreamCursor cursor, Sender<ChunkItem> chunks,
                                             const std::atomic<bool>& stop, std::atomic<uint64_t>& wire_bytes,
                                             const ProgressEventSink& events, const std::atomic<bool>* operation_cancel,
                                             const FrameTiming& timing, const std::atomic<bool>* decode = nullptr);

// Closes the chunk receiver, then waits for the thread: the helper channel and
// the wire bytes, the thread's error, or other "wire receiver panicked".
Result<StreamReceiverJoined> stream_receiver_join(StreamReceiver receiver);

// One checked chunk frame decoded as the chunk the cursor expects ("short
// device stream chunk" when it decodes to less).
Result<RemoteBlock> stream_chunk_decode(const HelperFrame& frame, const StreamCursor& cursor);

// The block of a received chunk: the receiver's decoding (moved out) when it
// decoded it, else the frame decoded here.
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
