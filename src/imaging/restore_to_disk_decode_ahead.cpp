#include "imaging/restore_to_disk_decode_ahead.hpp"

#include "core/cancellation.hpp"

namespace morva {
DecodeAhead::DecodeAhead(ByteReader& source, std::size_t block_size, std::string thread_name)
    : source_(source), thread_name_(std::move(thread_name)) {
  buffers_.resize(2);
  for (auto& b : buffers_) b.resize(block_size);
  free_ = {0, 1};
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (worker_) (void)worker_->join();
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
      if (quit_) return;
      buffer = free_.back();
      free_.pop_back();
    }
    std::deque<Item> items;
    fill(buffer, items);
    const bool last = items.back().bytes == 0;
    {
      std::lock_guard lock(mutex_);
      if (items.front().bytes == 0) free_.push_back(buffer);
      for (auto& item : items) ready_.push_back(std::move(item));
    }
    changed_.notify_all();
    if (last) return;
  }
}

Result<std::span<const std::uint8_t>> DecodeAhead::next() {
  if (ended_) return std::span<const std::uint8_t>();
  if (!started_) {
    started_ = true;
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
    if (ready_.empty()) fill(0, ready_);
    item = std::move(ready_.front());
    ready_.pop_front();
  } else {
    std::unique_lock lock(mutex_);
    if (held_) {
      free_.push_back(*held_);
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

}  // namespace morva
