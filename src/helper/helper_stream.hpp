// The device stream: the pipeline that answers stream requests (kinds 8 and
// 9) with 0x89, 0x8a chunks in offset order and 0x8b, and serves follow-on
// stream requests that continue it.
//
// One "device-chunk-producer" thread reads blocks (and, between ranges, the
// next request), one or two "device-chunk-encode" threads build the chunks
// (two for a compressed or checksummed stream, so the chunk digests are spread
// over both; one for a raw copy without checksums), and the calling thread
// writes every frame. Block n goes to encoder n mod E and the writer takes the
// encoders' outputs in the same rotation, so frames leave in source order.
// A raw chunk is written as the block buffer itself behind its reply head (no
// copy); that buffer goes back to the producer after the write, as a
// compressed block's buffer does after encoding. Memory is bounded by two byte
// budgets of the same capacity: a read-ahead budget (one block per
// reservation) and a buffer budget (8 x max(block, 4 MiB) + 1 MiB per block
// until it is encoded, then the chunk's size, and for a raw chunk its block
// buffer, until it is written; a returned buffer keeps its share).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "helper/helper_devices.hpp"
#include "helper/helper_frame.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

// The error of a stream request carries that request's id.
struct RequestError {
  uint32_t id = 0;
};
Error request_error_wrap(Error error, uint32_t id);

struct StreamContext {
  FrameWriter& out;
  HandleTable& handles;
  RequestReader& reader;
  std::optional<HelperFrame>& pending;
};

class BufferReservation;

class RemoteBufferBudget : public std::enable_shared_from_this<RemoteBufferBudget> {
 public:
  static std::shared_ptr<RemoteBufferBudget> create(uint64_t capacity);
  // Waits for room; "chunk exceeds remote buffer budget" above the capacity,
  // "remote buffer closed" once closed.
  Result<BufferReservation> reserve(uint64_t amount);
  void close();
  uint64_t used() const;
  uint64_t capacity() const { return capacity_; }
  const std::atomic<bool>& closed_flag() const { return closed_flag_; }

 private:
  friend class BufferReservation;
  explicit RemoteBufferBudget(uint64_t capacity) : capacity_(capacity) {}
  void give_back(uint64_t amount);
  uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t used_ = 0;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
};

class BufferReservation {
 public:
  BufferReservation() = default;
  BufferReservation(BufferReservation&& other) noexcept
      : budget_(std::move(other.budget_)), amount_(other.amount_) {
    other.amount_ = 0;
  }
  BufferReservation& operator=(BufferReservation&& other) noexcept;
  ~BufferReservation() { release(); }
  uint64_t amount() const { return amount_; }
  // Gives back all but `amount` ("encoded chunk exceeds reserved buffer space"
  // when larger than held).
  Status shrink(uint64_t amount);
  // Moves `amount` into a reservation of its own.
  Result<BufferReservation> split(uint64_t amount);
  // Takes over another reservation of the same budget.
  void merge(BufferReservation&& other);
  void release();

 private:
  friend class RemoteBufferBudget;
  BufferReservation(std::shared_ptr<RemoteBufferBudget> budget, uint64_t amount)
      : budget_(std::move(budget)), amount_(amount) {}
  std::shared_ptr<RemoteBufferBudget> budget_;
  uint64_t amount_ = 0;
};

inline constexpr uint64_t kDefaultStreamBudget = 268'435'456;

// Budget capacity of a request (remote_buffer_mib MiB, else 256 MiB).
uint64_t stream_budget_capacity(const StreamDeviceRequest& request);
// The depth of each encoder's output queue.
size_t stream_queue_depth(uint64_t capacity, uint32_t read_length, unsigned encoders);
// The buffer-budget share of one block of `length` bytes.
uint64_t stream_block_reservation(uint64_t length);

// Runs the stream of one validated request and its follow-ons; writes every
// frame of it. A failure that is answered by an error frame comes back as the
// error (with a RequestError payload naming the request it belongs to).
Status device_stream_start(StreamContext& context, const StreamDeviceRequest& request, uint32_t id,
                           bool continuous, unsigned encoders);

}  // namespace morva::helper
