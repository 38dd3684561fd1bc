/*
 * Cuts a byte source into full blocks and passes them between threads through queues guarded by
 * one mutex and one condition variable. produce() takes a free buffer, has fill() load it and
 * queues the outcome for next(), and for hash_loop() when a digest thread runs. users_ counts who
 * still needs a buffer, which returns to free_ at zero. Threads start on the first next() call; if
 * the reading thread can't be spawned, next() calls fill() itself on buffer 0.
 */
#include "imaging/restore_to_disk_decode_ahead.hpp"

#include <algorithm>

#include "core/cancellation.hpp"

namespace morva::imaging {

std::size_t decode_ahead_ring_buffers(std::size_t block_size) {
  constexpr std::size_t kInFlight = 64u << 20;
  // Blocks of 4 MiB would give 16 and are held to 8, 16 MiB gives 4, and 32 MiB gives 2, raised to
  // 3. The inner max keeps a zero block size from dividing by zero.
  return std::clamp<std::size_t>(kInFlight / std::max<std::size_t>(block_size, 1), 3, 8);
}

DecodeAhead::DecodeAhead(ByteReader& source, std::size_t block_size, std::string thread_name)
    : DecodeAhead(source, block_size, std::move(thread_name), 2, DecodeAheadDigest{}) {}

DecodeAhead::DecodeAhead(ByteReader& source, std::size_t block_size, std::string thread_name, std::size_t buffers,
                         DecodeAheadDigest digest)
    : source_(source), thread_name_(std::move(thread_name)), digest_(digest) {
  buffers = std::max<std::size_t>(buffers, 2);
  buffers_.resize(buffers);
  for (auto& b : buffers_) b.resize(block_size);
  users_.assign(buffers, 0);
  for (std::size_t i = buffers; i > 0; --i) free_.push_back(i - 1);
}

DecodeAhead::~DecodeAhead() {
  {
    // quit_ changes under the lock so that a thread between testing its wait condition and
    // sleeping can't miss the wake-up. A read in progress isn't cut short: the join lasts until
    // fill() returns.
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (worker_) (void)worker_->join();
  if (hasher_) (void)hasher_->join();
}

void DecodeAhead::absorb(std::span<const std::uint8_t> bytes) {
  // True when the fork point lies in this block or right at its end. With hashed_ at 100, fork_at
  // 150 and an 80-byte block, 50 bytes go in, the state is copied, then the other 30 follow.
  // Testing fork_at >= hashed_ first keeps the unsigned subtraction from wrapping.
  if (digest_.fork && !*digest_.fork && digest_.fork_at >= hashed_ && digest_.fork_at - hashed_ <= bytes.size()) {
    const std::size_t head = static_cast<std::size_t>(digest_.fork_at - hashed_);
    digest_.running->update(bytes.first(head));
    *digest_.fork = *digest_.running;
    digest_.running->update(bytes.subspan(head));
  } else {
    digest_.running->update(bytes);
  }
  hashed_ += bytes.size();
}

void DecodeAhead::release(std::size_t buffer) {
  if (--users_[buffer] == 0) free_.push_back(buffer);
}

void DecodeAhead::fill(std::size_t buffer, std::deque<Item>& out) {
  std::vector<std::uint8_t>& bytes = buffers_[buffer];
  std::size_t filled = 0;
  std::optional<Error> error;
  bool end = false;
  while (filled < bytes.size()) {
    auto got = source_.read(std::span<std::uint8_t>(bytes).subspan(filled));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      error = std::move(got).error();
      break;
    }
    if (*got == 0) {
      end = true;
      break;
    }
    filled += *got;
  }
  // A 10-byte source with 8-byte blocks gives an item of 8, then an item of 2 followed by a
  // zero-byte end item. An exactly full block carries no end mark; the following fill() finds the
  // end.
  if (filled > 0) out.push_back(Item{buffer, filled, std::nullopt});
  if (error) out.push_back(Item{buffer, 0, std::move(error)});
  else if (end) out.push_back(Item{buffer, 0, std::nullopt});
}

void DecodeAhead::produce() {
  for (;;) {
    std::size_t buffer;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || !free_.empty(); });
      if (quit_) break;
      buffer = free_.back();
      free_.pop_back();
    }
    std::deque<Item> items;
    fill(buffer, items);
    const bool last = items.back().bytes == 0;
    {
      std::lock_guard lock(mutex_);
      if (items.front().bytes == 0) {
        free_.push_back(buffer);
      } else {
        // Set under the same lock that queues the block, so neither user can release the buffer
        // before both are counted.
        users_[buffer] = hash_threaded_ ? 2 : 1;
        if (hash_threaded_) {
          hashing_.push_back(HashJob{buffer, items.front().bytes});
          ++hash_pending_;
        }
      }
      for (auto& item : items) ready_.push_back(std::move(item));
      if (last) producing_done_ = true;
    }
    changed_.notify_all();
    if (last) return;
  }
  std::lock_guard lock(mutex_);
  producing_done_ = true;
}

void DecodeAhead::hash_loop() {
  for (;;) {
    HashJob job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || !hashing_.empty() || producing_done_; });
      // After producing_done_ the queued blocks are still digested before the thread leaves,
      // whereas quit_ drops them.
      if (quit_ || hashing_.empty()) return;
      job = hashing_.front();
      hashing_.pop_front();
    }
    absorb(std::span<const std::uint8_t>(buffers_[job.buffer].data(), job.bytes));
    {
      std::lock_guard lock(mutex_);
      release(job.buffer);
      --hash_pending_;
    }
    changed_.notify_all();
  }
}

Result<std::span<const std::uint8_t>> DecodeAhead::next() {
  // An error is handed out once; later calls return the same empty span as a normal end, so the
  // caller must remember the error.
  if (ended_) return std::span<const std::uint8_t>();
  if (!started_) {
    started_ = true;
    if (digest_.running) {
      // The digest thread is spawned first so that hash_threaded_ is settled before produce()
      // starts and reads it.
      auto hasher = spawn_named(thread_name_ + "-hash", [this]() -> Status {
        hash_loop();
        return {};
      });
      if (hasher) {
        hasher_.emplace(std::move(*hasher));
        hash_threaded_ = true;
      }
    }
    auto worker = spawn_named(thread_name_, [this]() -> Status {
      produce();
      return {};
    });
    if (worker) {
      worker_.emplace(std::move(*worker));
      threaded_ = true;
    }
  }
  Item item;
  if (!threaded_) {
    if (ready_.empty()) {
      {
        // The digest thread, if any, is done with the one buffer used here.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hash_pending_ == 0; });
      }
      fill(0, ready_);
      std::lock_guard lock(mutex_);
      if (hash_threaded_ && ready_.front().bytes != 0) {
        users_[0] = 2;
        hashing_.push_back(HashJob{0, ready_.front().bytes});
        ++hash_pending_;
      }
      if (ready_.back().bytes == 0) producing_done_ = true;
    }
    changed_.notify_all();
    item = std::move(ready_.front());
    ready_.pop_front();
    if (!hash_threaded_ && digest_.running && !item.error && item.bytes != 0)
      absorb(std::span<const std::uint8_t>(buffers_[item.buffer].data(), item.bytes));
  } else {
    std::unique_lock lock(mutex_);
    // The block handed out by the previous call is given back only now, which keeps its span valid
    // between calls.
    if (held_) {
      release(*held_);
      held_.reset();
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty(); });
    item = std::move(ready_.front());
    ready_.pop_front();
    if (!item.error && item.bytes != 0) held_ = item.buffer;
  }
  if (item.error) {
    ended_ = true;
    return std::unexpected(std::move(*item.error));
  }
  if (item.bytes == 0) {
    ended_ = true;
    return std::span<const std::uint8_t>();
  }
  return std::span<const std::uint8_t>(buffers_[item.buffer].data(), item.bytes);
}

void DecodeAhead::digest_wait() {
  if (!hash_threaded_) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hash_pending_ == 0; });
}

}  // namespace morva::imaging
