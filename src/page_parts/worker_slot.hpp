// One background worker as the window keeps it: the thread, its single result
// and whether it ended abnormally. The window reads it without waiting.
//
// The worker's body runs under a guard: anything it throws is caught at the
// thread's boundary and the slot reports the worker as panicked; a body that
// returns no value reports "exited without a result".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/error.hpp"

namespace morva::app {

// Starts a named thread running `body`; fails when the thread cannot be
// started. The App holds a replaceable one so tests can see and refuse starts.
using ThreadSpawner = std::function<Result<std::thread>(const std::string& name, std::function<void()> body)>;

// The platform spawner: a std::thread registered under `name` (the kernel keeps
// its first 15 bytes).
ThreadSpawner default_thread_spawner();

enum class WorkerEnd { Pending, Value, NoValue, Panicked };

template <typename T>
class WorkerSlot {
 public:
  struct Shared {
    std::mutex mutex;
    std::optional<T> value;
    bool finished = false;
    bool panicked = false;
  };

  WorkerSlot() = default;
  WorkerSlot(WorkerSlot&&) = default;
  WorkerSlot& operator=(WorkerSlot&&) = default;
  ~WorkerSlot() { detach_or_join(); }

  // Starts `body` (which returns an optional T: none means no result was sent).
  Status start(const ThreadSpawner& spawn, const std::string& name, std::function<std::optional<T>()> body,
               std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    auto shared = std::make_shared<Shared>();
    auto run = [shared, body = std::move(body)]() {
      std::optional<T> result;
      bool panicked = false;
      try {
        result = body();
      } catch (...) {
        panicked = true;
      }
      std::lock_guard lock(shared->mutex);
      shared->value = std::move(result);
      shared->panicked = panicked;
      shared->finished = true;
    };
    auto thread = spawn(name, std::move(run));
    if (!thread) return std::unexpected(thread.error());
    shared_ = std::move(shared);
    thread_ = std::move(*thread);
    cancel_ = std::move(cancel);
    return {};
  }

  bool running() const { return shared_ != nullptr; }

  // Takes the result once the worker has ended, joining it; Pending while it runs.
  WorkerEnd poll(std::optional<T>& out) {
    if (!shared_) return WorkerEnd::Pending;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->finished) return WorkerEnd::Pending;
    }
    if (thread_.joinable()) thread_.join();
    auto shared = std::move(shared_);
    shared_.reset();
    cancel_.reset();
    if (shared->panicked) return WorkerEnd::Panicked;
    if (!shared->value) return WorkerEnd::NoValue;
    out = std::move(shared->value);
    return WorkerEnd::Value;
  }

  void request_cancel() {
    if (cancel_) cancel_->store(true);
  }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }

  // Waits for the worker to end (used when the window is dropped).
  void join() {
    if (thread_.joinable()) thread_.join();
    shared_.reset();
  }

 private:
  void detach_or_join() {
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace morva::app
