// A multi-producer, single-consumer channel.
//
// The receiver tells "empty for now" (RecvError::Empty, RecvError::Timeout)
// from "closed without a message" (RecvError::Closed: every sender is gone and
// nothing is left). A worker that ends abnormally drops its sender while
// unwinding, so its receiver sees Closed instead of waiting for ever.
// Queued messages are still delivered after the last sender is gone.
//
// channel<T>() is unbounded; channel<T>(n) holds at most n messages and send()
// then waits for room. send() fails (returns the message back) once the
// receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morva {

enum class RecvError { Empty, Timeout, Closed };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0);

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; gives it back when the receiver is gone.
  std::optional<T> send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0)
      state_->writable.wait(lock, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
    if (!state_->receiver_alive) return std::optional<T>(std::move(value));
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return std::nullopt;
  }

  // True while a receiver exists.
  bool connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock, RecvError::Empty);
  }

  // Waits for a message; Closed when every sender is gone and nothing is left.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock, RecvError::Closed);
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock, RecvError::Timeout);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lock, RecvError when_empty) {
    if (state_->queue.empty())
      return std::unexpected(state_->senders == 0 ? RecvError::Closed : when_empty);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    bool bounded = state_->capacity != 0;
    lock.unlock();
    if (bounded) state_->writable.notify_one();
    return value;
  }
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // destroyed outside the lock
    }
    state_->writable.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace morva
