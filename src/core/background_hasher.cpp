#include "core/background_hasher.hpp"

namespace morva {

BackgroundHasher::~BackgroundHasher() {
  if (!worker_) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  (void)worker_->join();
}

bool BackgroundHasher::start(std::string name) {
  auto started = spawn_named(std::move(name), [this] { run(); });
  if (!started) return false;
  worker_.emplace(std::move(*started));
  return true;
}

void BackgroundHasher::submit(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_ = bytes;
    busy_ = true;
  }
  wake_.notify_all();
}

void BackgroundHasher::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return !busy_; });
}

void BackgroundHasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || busy_; });
    if (busy_) {
      const auto bytes = pending_;
      lock.unlock();
      digest_.update(bytes);
      lock.lock();
      busy_ = false;
      done_.notify_all();
    } else if (stop_) {
      return;
    }
  }
}

}  // namespace morva
