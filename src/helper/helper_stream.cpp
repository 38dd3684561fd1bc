/*
 * Answers device stream requests by passing blocks from a producer thread through the encoder
 * threads to the calling thread, which writes. Errors and the end of the stream travel in the same
 * channels as the blocks, in the slot of the next block, so the writer meets them after the chunks
 * that precede them. A block's budget reservations move with it from message to message and are
 * given back when their holder releases or drops them. Shutdown relies on order: budgets closed
 * and outputs dropped first, threads joined after.
 */
#include "helper/helper_stream.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/named_thread.hpp"
#include "helper/helper_data_reply.hpp"

namespace morva::helper {

// An id that is already attached wins. A bad follow-on request is wrapped with its own id where it
// is decoded, and the writer's later wrap leaves that id in place.
Error request_error_wrap(Error error, uint32_t id) {
  if (error.has_payload<RequestError>()) return error;
  return Error::with_payload(error.kind(), RequestError{id}, error.message());
}

// ---- budgets ----

std::shared_ptr<RemoteBufferBudget> RemoteBufferBudget::create(uint64_t capacity) {
  return std::shared_ptr<RemoteBufferBudget>(new RemoteBufferBudget(capacity));
}

// An amount above the whole capacity fails at once, since no release could ever make room for it.
// Otherwise the call blocks until enough is given back or the budget is closed. The closed test
// comes first in each round, so a closed budget refuses even when there is room.
Result<BufferReservation> RemoteBufferBudget::reserve(uint64_t amount) {
  if (amount > capacity_) return fail(ErrorKind::Other, "chunk exceeds remote buffer budget");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return fail(ErrorKind::Interrupted, "remote buffer closed");
    // Subtracting this way cannot wrap, because used_ never exceeds capacity_; used_ + amount
    // could.
    if (capacity_ - used_ >= amount) {
      used_ += amount;
      return BufferReservation(shared_from_this(), amount);
    }
    wake_.wait(lock);
  }
}

// Wakes all waiters, which then fail as interrupted. Reservations already handed out stay valid
// and can still be given back.
void RemoteBufferBudget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

uint64_t RemoteBufferBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void RemoteBufferBudget::give_back(uint64_t amount) {
  {
    std::lock_guard lock(mutex_);
    // Clamped, so the unsigned counter stops at 0 instead of wrapping.
    used_ -= std::min(used_, amount);
  }
  wake_.notify_all();
}

BufferReservation& BufferReservation::operator=(BufferReservation&& other) noexcept {
  if (this != &other) {
    // What this object held goes back to its budget first; overwriting the fields alone would
    // leave that share counted as used for good.
    release();
    budget_ = std::move(other.budget_);
    amount_ = other.amount_;
    other.amount_ = 0;
  }
  return *this;
}

// Lowers the held amount and returns the rest at once: shrinking 100 to 30 gives back 70 and may
// wake a waiting producer. A larger amount fails and changes nothing.
Status BufferReservation::shrink(uint64_t amount) {
  if (amount > amount_) return fail(ErrorKind::Other, "encoded chunk exceeds reserved buffer space");
  uint64_t freed = amount_ - amount;
  amount_ = amount;
  if (budget_ && freed) budget_->give_back(freed);
  return {};
}

// The budget's used count does not change; the same bytes are now held by two objects that can be
// released at different times.
Result<BufferReservation> BufferReservation::split(uint64_t amount) {
  if (amount > amount_) return fail(ErrorKind::Other, "raw buffer exceeds reservation");
  amount_ -= amount;
  return BufferReservation(budget_, amount);
}

// Nothing is returned to the budget: the other reservation is emptied, so its destructor has no
// share left to give back. An empty target adopts the other's budget.
void BufferReservation::merge(BufferReservation&& other) {
  if (!budget_) budget_ = other.budget_;
  amount_ += other.amount_;
  other.amount_ = 0;
  other.budget_.reset();
}

// Can be called repeatedly, since the amount and the budget are cleared after the first call.
void BufferReservation::release() {
  if (budget_ && amount_) budget_->give_back(amount_);
  amount_ = 0;
  budget_.reset();
}

uint64_t stream_budget_capacity(const StreamDeviceRequest& request) {
  // Widened to 64 bits before the multiplication: 4,096 MiB is already 2^32 bytes.
  return request.remote_buffer_mib ? uint64_t{*request.remote_buffer_mib} * 1'048'576
                                   : kDefaultStreamBudget;
}

// Shares out the blocks that fit in the capacity among the encoders, kept between 1 and 512. With
// 256 MiB, reads of 4 MiB and two encoders, 64 blocks fit and each queue gets 32.
size_t stream_queue_depth(uint64_t capacity, uint32_t read_length, unsigned encoders) {
  uint64_t l = read_length == 0 ? 1 : read_length;
  uint64_t blocks = capacity / l;
  if (blocks < encoders) return 1;
  return static_cast<size_t>(std::min<uint64_t>(512, blocks / encoders));
}

// Blocks under 4 MiB are charged as 4 MiB, so the smallest share is 33 MiB; a 16 MiB block takes
// 129 MiB.
uint64_t stream_block_reservation(uint64_t length) {
  return 8 * std::max<uint64_t>(length, 4'194'304) + 1'048'576;
}

// ---- the pipeline ----

namespace {

// One block on its way to an encoder. The ack is set on the first block of a range and `end` on
// its last; a range of a single block has both.
struct BlockJob {
  bool end = false;
  uint64_t end_offset = 0;
  std::vector<uint8_t> raw;
  uint64_t offset = 0;
  uint8_t codec = 0;
  int32_t level = 0;
  bool checksum = false;
  uint32_t id = 0;
  std::optional<std::vector<uint8_t>> ack;
  BufferReservation buffer;
  BufferReservation ahead;
};
struct ErrorMessage {
  Error error;
  uint32_t id;
};
struct EndMessage {};
using ChunkJob = std::variant<BlockJob, ErrorMessage, EndMessage>;

struct FrameMessage {
  std::vector<uint8_t> payload;
  uint32_t id;
};
struct ChunkMessage {
  // The chunk's payload in parts, written as one frame: the offset, the
  // reply's head and its chunk (or, for a raw chunk, the block as it was
  // read, which goes back to the producer once written). Nothing is copied
  // behind the offset.
  std::vector<uint8_t> offset;
  std::vector<uint8_t> head;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> block;
  BufferReservation block_buffer;
  uint32_t id = 0;
  bool end = false;
  uint64_t end_offset = 0;
  BufferReservation buffer;
  BufferReservation ahead;
};
using WriterMessage = std::variant<FrameMessage, ChunkMessage, ErrorMessage, EndMessage>;

// Memory and its share of the buffer budget stay together, so an idle buffer in the queue still
// counts as used.
struct ReturnedBuffer {
  std::vector<uint8_t> raw;
  BufferReservation reservation;
};

// Raw buffers handed back from the encoders to the producer; never waits.
class ReturnQueue {
 public:
  explicit ReturnQueue(size_t capacity) : capacity_(capacity) {}
  // On false the argument has not been moved from. The callers pass temporaries, so a refused
  // buffer is freed and its share goes back to the budget.
  bool try_push(ReturnedBuffer&& buffer) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(buffer));
    return true;
  }
  std::optional<ReturnedBuffer> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    ReturnedBuffer b = std::move(items_.front());
    items_.pop_front();
    return b;
  }
  void close() {
    // Swapped out under the lock but destroyed after it is released, so freeing memory and giving
    // back shares does not run under this mutex.
    std::deque<ReturnedBuffer> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<ReturnedBuffer> items_;
  size_t capacity_;
  bool closed_ = false;
};

// Most significant byte first: 0x0102 becomes six zero bytes, then 01 and 02.
std::vector<uint8_t> be64_bytes(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

struct CurrentRequest {
  StreamDeviceRequest request;
  uint32_t id;
  bool continuous;
};

// The next stream request on the input, nothing when the input ended or a
// request of another kind arrived (kept as the pending frame).
Result<std::optional<CurrentRequest>> stream_request_next(StreamContext& context,
                                                          const std::atomic<bool>& stop) {
  auto frame = MORVA_TRY(context.reader.read(&stop));
  if (!frame) return std::optional<CurrentRequest>{};
  if (frame->kind != FrameKind::StreamDevice && frame->kind != FrameKind::StreamDeviceContinuous) {
    context.pending = std::move(*frame);
    return std::optional<CurrentRequest>{};
  }
  bool continuous = frame->kind == FrameKind::StreamDeviceContinuous;
  uint32_t id = frame->id;
  auto request = stream_device_request_decode(frame->payload);
  // Decode and validation errors carry the new request's id. A failed read has no request yet and
  // passes without one, so the producer falls back to the id of the range it served last.
  if (!request) return fail(request_error_wrap(std::move(request).error(), id));
  auto valid = stream_request_validate(*request, context.handles, continuous);
  if (!valid) return fail(request_error_wrap(std::move(valid).error(), id));
  return std::optional<CurrentRequest>(CurrentRequest{std::move(*request), id, continuous});
}

struct ProducerSetup {
  StreamContext* context;
  CurrentRequest first;
  std::vector<Sender<ChunkJob>> jobs;
  ReturnQueue* returns;
  std::shared_ptr<RemoteBufferBudget> ahead_budget;
  std::shared_ptr<RemoteBufferBudget> buffer_budget;
  // The first request's read length, at least 1. It stays the smallest read-ahead charge for
  // follow-on ranges too.
  uint64_t l;
};

void device_chunk_producer(ProducerSetup setup) {
  CurrentRequest current = std::move(setup.first);
  // The budgets are sized once from the first request, so a follow-on request must name the same
  // buffer size.
  const std::optional<uint32_t> pipeline_buffer = current.request.remote_buffer_mib;
  const size_t encoders = setup.jobs.size();
  // Counts blocks over all ranges and is never reset. The writer's k follows the same count; if
  // they diverged, the writer would wait on the wrong encoder.
  uint64_t n = 0;
  auto send_to_next = [&](ChunkJob job) -> bool {
    return !setup.jobs[n % encoders].send(std::move(job)).has_value();
  };
  auto run_range = [&]() -> Status {
    const auto& r = current.request;
    if (r.remote_buffer_mib != pipeline_buffer)
      return fail(ErrorKind::Other, "remote buffer cannot change within a stream pipeline");
    MORVA_CHECK(stream_request_check_bounds(r, std::numeric_limits<uint64_t>::max(), 1,
                                            current.continuous));
    MORVA_CHECK(transport_codec_level_check(r.read.codec, r.read.level));
    uint64_t offset = r.read.offset;
    const uint64_t end = offset + r.total_length;
    while (offset < end) {
      // A range of 10 MiB read in 4 MiB steps gives blocks of 4, 4 and 2 MiB.
      uint64_t len = std::min<uint64_t>(end - offset, r.read.length);
      // Charging at least l for a short block also bounds the number of blocks in flight. The wait
      // here ends when the writer releases the read-ahead share of a written chunk.
      BufferReservation ahead = MORVA_TRY(setup.ahead_budget->reserve(std::max(len, setup.l)));
      uint64_t want = stream_block_reservation(len);
      std::vector<uint8_t> raw;
      BufferReservation buffer;
      if (auto back = setup.returns->try_pop()) {
        // A returned buffer is reused only if it is not oversized for this block and holds no more
        // than the block's share; then just the difference is reserved. For a 4 MiB block and a
        // buffer holding 4 MiB, that is 29 of 33 MiB. A buffer that does not fit is dropped at the
        // end of this scope, before the full reservation below can wait.
        if (back->raw.capacity() <= std::max<uint64_t>(len, 4'194'304) &&
            back->reservation.amount() <= want) {
          BufferReservation more = MORVA_TRY(setup.buffer_budget->reserve(want - back->reservation.amount()));
          buffer = std::move(back->reservation);
          buffer.merge(std::move(more));
          raw = std::move(back->raw);
        }
      }
      // Zero means that no buffer was reused; a block's share is never below 33 MiB.
      if (buffer.amount() == 0) buffer = MORVA_TRY(setup.buffer_budget->reserve(want));
      ReadDeviceRequest block = r.read;
      block.offset = offset;
      block.length = static_cast<uint32_t>(len);
      MORVA_CHECK(device_read_into(setup.context->handles, block, raw));
      if (raw.size() < len) return fail(ErrorKind::UnexpectedEof, "short prepared source read");
      BlockJob job;
      job.end = offset + len == end;
      job.end_offset = end;
      job.raw = std::move(raw);
      job.offset = offset;
      job.codec = r.read.codec;
      job.level = r.read.level;
      job.checksum = r.read.checksum;
      job.id = current.id;
      // Attached after the block was read, so a range whose first read fails is answered by an
      // error with no acceptance frame before it.
      if (offset == r.read.offset) job.ack = MORVA_TRY(stream_device_request_encode(r));
      job.buffer = std::move(buffer);
      job.ahead = std::move(ahead);
      if (!send_to_next(std::move(job)))
        return fail(ErrorKind::Interrupted, "stream encoder stopped");
      // Advanced only after a successful send, so a later error or end message goes to the encoder
      // whose output the writer reads next.
      ++n;
      offset += len;
    }
    return {};
  };
  for (;;) {
    auto st = run_range();
    if (!st) {
      send_to_next(ErrorMessage{std::move(st).error(), current.id});
      return;
    }
    // The budget's closed flag is the stop flag of this read, so the writer's shutdown also
    // reaches a producer that is waiting for the next request.
    auto next = stream_request_next(*setup.context, setup.buffer_budget->closed_flag());
    if (!next) {
      uint32_t id = current.id;
      if (const auto* re = next.error().payload<RequestError>()) id = re->id;
      send_to_next(ErrorMessage{std::move(next).error(), id});
      return;
    }
    if (!*next) {
      send_to_next(EndMessage{});
      return;
    }
    current = std::move(**next);
  }
}

// Runs until the producer has dropped its sender. It goes on receiving after an error and ignores
// failed sends, so the producer is not left blocked on a full job channel while the writer shuts
// down.
void device_chunk_encoder(Receiver<ChunkJob> jobs, Sender<WriterMessage> out, ReturnQueue* returns) {
  for (;;) {
    auto message = jobs.recv();
    if (!message) return;
    if (auto* e = std::get_if<ErrorMessage>(&*message)) {
      out.send(std::move(*e));
      continue;
    }
    if (std::holds_alternative<EndMessage>(*message)) {
      out.send(EndMessage{});
      continue;
    }
    BlockJob& job = std::get<BlockJob>(*message);
    // Sent to the same output just before the chunk of its block, so the writer accepts a range
    // before it writes any of its data.
    if (job.ack) out.send(FrameMessage{std::move(*job.ack), job.id});
    auto reply = read_reply_encode_parts(job.raw, job.codec, job.level, job.checksum, true);
    if (!reply) {
      out.send(ErrorMessage{std::move(reply).error(), job.id});
      continue;
    }
    std::vector<uint8_t> offset = be64_bytes(job.offset);
    // Splits off the share of the raw memory by capacity, not size, because the capacity is what
    // the buffer keeps occupied when it is reused.
    auto back = job.buffer.split(job.raw.capacity());
    if (!back) {
      out.send(ErrorMessage{std::move(back).error(), job.id});
      continue;
    }
    ChunkMessage chunk;
    if (reply->block_follows) {
      // The block itself goes on the wire: it returns after the write.
      chunk.block = std::move(job.raw);
      chunk.block_buffer = std::move(*back);
    } else {
      returns->try_push(ReturnedBuffer{std::move(job.raw), std::move(*back)});
    }
    const uint64_t encoded = offset.size() + reply->head.size() + reply->chunk.size();
    // The rest of the share falls to the encoded size plus 4,096 bytes before the chunk is queued.
    // With 29 MiB left and a chunk of about 4 MiB, some 25 MiB return to the producer without
    // waiting for the write. A block that goes out raw is covered by block_buffer instead.
    if (auto st = job.buffer.shrink(encoded + 4096); !st) {
      out.send(ErrorMessage{std::move(st).error(), job.id});
      continue;
    }
    chunk.offset = std::move(offset);
    chunk.head = std::move(reply->head);
    chunk.payload = std::move(reply->chunk);
    chunk.id = job.id;
    chunk.end = job.end;
    chunk.end_offset = job.end_offset;
    chunk.buffer = std::move(job.buffer);
    chunk.ahead = std::move(job.ahead);
    out.send(std::move(chunk));
  }
}

}  // namespace

// Sets up the pipeline and then acts as its writer. Once a thread has started, every path runs
// through the joins at the end, because the threads use pointers to the context and to the return
// queue on this stack.
Status device_stream_start(StreamContext& context, const StreamDeviceRequest& request, uint32_t id,
                           bool continuous, unsigned encoders) {
  if (encoders != 1 && encoders != 2) return fail(ErrorKind::Other, "invalid stream encoder count");
  MORVA_CHECK(stream_request_check_bounds(request, std::numeric_limits<uint64_t>::max(), 1, true));
  uint64_t capacity = stream_budget_capacity(request);
  auto ahead_budget = RemoteBufferBudget::create(capacity);
  auto buffer_budget = RemoteBufferBudget::create(capacity);
  uint64_t l = request.read.length == 0 ? 1 : request.read.length;
  size_t depth = stream_queue_depth(capacity, request.read.length, encoders);

  ReturnQueue returns(encoders + 2);
  std::vector<Sender<ChunkJob>> job_senders;
  std::vector<Receiver<WriterMessage>> outputs;
  std::vector<WorkerHandle<Status>> encoder_threads;
  Status result;
  for (unsigned i = 0; i < encoders; ++i) {
    auto [job_tx, job_rx] = channel<ChunkJob>(1);
    auto [out_tx, out_rx] = channel<WriterMessage>(depth);
    auto worker = spawn_named("device-chunk-encode",
                              [rx = std::move(job_rx), tx = std::move(out_tx), q = &returns]() mutable {
                                device_chunk_encoder(std::move(rx), std::move(tx), q);
                              });
    if (!worker) {
      result = fail(std::move(worker).error());
      break;
    }
    job_senders.push_back(std::move(job_tx));
    outputs.push_back(std::move(out_rx));
    encoder_threads.push_back(std::move(*worker));
  }
  std::optional<WorkerHandle<Status>> producer;
  if (result) {
    ProducerSetup setup{&context, CurrentRequest{request, id, continuous}, std::move(job_senders),
                        &returns, ahead_budget, buffer_budget, l};
    auto worker = spawn_named("device-chunk-producer", [s = std::move(setup)]() mutable {
      device_chunk_producer(std::move(s));
    });
    if (!worker) result = fail(std::move(worker).error());
    else producer.emplace(std::move(*worker));
  }
  // If an encoder failed to start, the senders are still here; dropping them ends the encoders
  // that did start, so the joins below can finish.
  job_senders.clear();

  // The writer.
  size_t k = 0;
  while (result && producer) {
    auto message = outputs[k % outputs.size()].recv();
    if (!message) {
      result = fail(ErrorKind::Other, "stream encoder stopped early");
      break;
    }
    // k stays where it is: the chunk of the same block follows on the same output.
    if (auto* frame = std::get_if<FrameMessage>(&*message)) {
      auto st = context.out.write(FrameKind::StreamAccepted, frame->id, frame->payload);
      if (!st) result = fail(std::move(st).error());
      continue;
    }
    if (auto* chunk = std::get_if<ChunkMessage>(&*message)) {
      const std::span<const uint8_t> parts[3] = {chunk->offset, chunk->head,
                                                 chunk->block.empty() ? chunk->payload : chunk->block};
      auto st = context.out.write_parts(FrameKind::StreamChunk, chunk->id, parts);
      // The range's last chunk is followed by an end frame holding the offset just past the range.
      if (st && chunk->end) {
        auto end = be64_bytes(chunk->end_offset);
        st = context.out.write(FrameKind::StreamEnd, chunk->id, end);
      }
      if (!st) {
        result = fail(std::move(st).error());
        break;
      }
      // The encoded bytes are freed before their share is released below, so the budget does not
      // admit new memory while the old is still held.
      chunk->payload.clear();
      chunk->payload.shrink_to_fit();
      // A share is present here only for a block that was written raw; its buffer can be reused
      // now that the write is over.
      if (chunk->block_buffer.amount() != 0)
        returns.try_push(ReturnedBuffer{std::move(chunk->block), std::move(chunk->block_buffer)});
      chunk->buffer.release();
      chunk->ahead.release();
      ++k;
      continue;
    }
    if (auto* error = std::get_if<ErrorMessage>(&*message)) {
      result = fail(request_error_wrap(std::move(error->error), error->id));
      break;
    }
    break;  // End
  }

  // Closing the budgets wakes a producer waiting for room, and dropping the outputs frees encoders
  // blocked on a full queue. Joining the producer then drops its job senders, which lets the
  // encoders run out of work and be joined. Joining first could wait forever.
  buffer_budget->close();
  ahead_budget->close();
  outputs.clear();
  bool panicked = false;
  if (producer && !producer->join()) panicked = true;
  for (auto& e : encoder_threads)
    if (!e.join()) panicked = true;
  returns.close();
  // A panicked worker outranks the writer's own result, even a success.
  if (panicked) return fail(ErrorKind::Other, "device chunk worker panicked");
  return result;
}

}  // namespace morva::helper
