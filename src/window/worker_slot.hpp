// One background worker as the window keeps it: the thread, its single result
// and whether it ended abnormally. The window reads it without waiting.
//
// Every thread of the window is started by a `ThreadSpawner`; the program's
// one is `spawn_named` (a named thread under its guard). The slot's body runs
// under the slot's own guard as well: anything it throws is caught and the
// slot reports the worker as panicked; a body that returns no value reports
// "exited without a result".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/named_thread.hpp"

namespace morva::page_parts {

// A started worker thread of the window: joined for its end, detached when
// dropped unjoined.
using WorkerThread = WorkerHandle<Status>;

// Starts a named thread running `body`; fails when the thread cannot be
// started. The App holds a replaceable one so tests can see and refuse starts.
using ThreadSpawner = std::function<Result<WorkerThread>(const std::string& name, std::function<void()> body)>;

// The platform spawner: spawn_named (the kernel keeps the name's first 15
// bytes; the full name stays in the registry).
ThreadSpawner default_thread_spawner();

// Waits for a started thread, if any, and forgets it.
inline void worker_thread_join(std::optional<WorkerThread>& thread) {
  if (thread) (void)thread->join();
  thread.reset();
}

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
  // A moved-from slot holds no thread (a moved-from optional would still hold
  // an empty handle, which its destructor would try to join).
  WorkerSlot(WorkerSlot&& other) noexcept
      : shared_(std::move(other.shared_)),
        thread_(std::exchange(other.thread_, std::nullopt)),
        cancel_(std::move(other.cancel_)) {}
  WorkerSlot& operator=(WorkerSlot&& other) noexcept {
    if (this != &other) {
      worker_thread_join(thread_);
      shared_ = std::move(other.shared_);
      thread_ = std::exchange(other.thread_, std::nullopt);
      cancel_ = std::move(other.cancel_);
    }
    return *this;
  }
  ~WorkerSlot() { worker_thread_join(thread_); }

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
    thread_.emplace(std::move(*thread));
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
    worker_thread_join(thread_);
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
    worker_thread_join(thread_);
    shared_.reset();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<WorkerThread> thread_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace morva::page_parts
