// spawn_named: worker threads with a name and a guard.
//
// The kernel keeps at most 15 bytes of a thread name (the rest is cut, never in
// the middle of a UTF-8 sequence); the full name stays in our own registry
// (thread_full_name / current_thread_name) and in messages. The body runs under
// a guard that catches anything thrown and turns it into the worker's failure
// "<name> worker panicked" (kind other), so a failing worker never takes the
// process down. The body's result comes back through join(); a body that
// returns Result<T> or Status is passed through as it is.
//
// A WorkerHandle dropped without join() detaches the thread; the thread's
// result is then discarded. Workers that report over a channel drop their
// sender before the handle shows finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace morva {

// The kernel name of a thread: at most 15 bytes of `name`, cut back to a whole
// UTF-8 character.
std::string kernel_thread_name(std::string_view name);

// The full name a thread was started with, when it was started by spawn_named
// and is still running.
std::optional<std::string> thread_full_name(std::thread::id id);
// The running thread's full name, or "" for a thread not started here.
std::string current_thread_name();

// For an owner that keeps the std::thread itself (the window's worker slot,
// which joins or detaches it and reads the result its own way): starts `body`
// on a joinable thread registered under `name`, like spawn_named. Anything the
// body throws is caught at the thread's boundary and dropped, so the owner's
// body must report its own failure. Fails only when the system cannot start a
// thread ("could not start thread <name>: <reason>", kind other).
Result<std::thread> named_thread_start(const std::string& name, std::function<void()> body);

namespace detail {

template <typename R>
struct WorkerOutput {
  using type = Result<R>;
};
template <typename T>
struct WorkerOutput<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};

// Registers the running thread under `name` and sets its kernel name; the
// registration ends when the value is destroyed.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const std::string& name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;
};

Error worker_panicked_error(std::string_view name);
Error thread_start_error(std::string_view name, std::string_view reason);

template <typename Out>
struct WorkerState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Out> result;
  std::atomic<bool> finished{false};
};

}  // namespace detail

template <typename Out>
class WorkerHandle {
 public:
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  ~WorkerHandle() { detach(); }

  const std::string& name() const { return name_; }

  // True once the body has returned (or thrown) and its result is stored.
  bool is_finished() const { return state_->finished.load(std::memory_order_acquire); }

  // Waits for the thread and gives its result; a thrown body gives
  // "<name> worker panicked". Call at most once.
  Out join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
  }

 private:
  template <typename F>
  friend auto spawn_named(std::string name, F body)
      -> Result<WorkerHandle<typename detail::WorkerOutput<std::invoke_result_t<F&>>::type>>;

  WorkerHandle(std::thread thread, std::shared_ptr<detail::WorkerState<Out>> state, std::string name)
      : thread_(std::move(thread)), state_(std::move(state)), name_(std::move(name)) {}
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
  std::shared_ptr<detail::WorkerState<Out>> state_;
  std::string name_;
};

// Starts `body` on a new thread named `name`. Fails only when the system
// cannot start a thread.
template <typename F>
auto spawn_named(std::string name, F body)
    -> Result<WorkerHandle<typename detail::WorkerOutput<std::invoke_result_t<F&>>::type>> {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::WorkerOutput<R>::type;
  auto state = std::make_shared<detail::WorkerState<Out>>();
  try {
    std::thread thread([state, name, body = std::optional<F>(std::move(body))]() mutable noexcept {
      std::optional<Out> out;
      {
        detail::ThreadNameScope scope(name);
        try {
          if constexpr (std::is_void_v<R>) {
            (*body)();
            out.emplace();
          } else {
            out.emplace((*body)());
          }
        } catch (...) {
          out.emplace(std::unexpected(detail::worker_panicked_error(name)));
        }
        // The body's captures (channel senders among them) go before the
        // result is published.
        try {
          body.reset();
        } catch (...) {
          out.emplace(std::unexpected(detail::worker_panicked_error(name)));
        }
      }
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(out);
      }
      state->finished.store(true, std::memory_order_release);
      state->done.notify_all();
    });
    return WorkerHandle<Out>(std::move(thread), std::move(state), std::move(name));
  } catch (const std::exception& e) {
    return std::unexpected(detail::thread_start_error(name, e.what()));
  } catch (...) {
    return std::unexpected(detail::thread_start_error(name, "unknown failure"));
  }
}

}  // namespace morva
