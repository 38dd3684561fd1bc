// A mutex around a value that marks itself poisoned when a holder fails.
//
// A guard whose scope is left by an exception poisons the lock; a holder that
// detects a failure of its own calls guard.poison(). Later holders still get
// the value and see was_poisoned(); lock_unpoisoned() refuses a poisoned lock,
// for the callers whose rules say a poisoned lock means "skip". Nothing here
// throws.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace morva {

template <typename T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          was_poisoned_(other.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // The lock was already poisoned when this guard took it.
    bool was_poisoned() const { return was_poisoned_; }
    // Marks the lock poisoned: the holder failed while the value may be half-changed.
    void poison() const { owner_->poisoned_.store(true, std::memory_order_relaxed); }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load(std::memory_order_relaxed)) {}
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Always takes the lock; the guard tells whether it was poisoned.
  Guard lock() { return Guard(*this); }

  // Takes the lock only when it is not poisoned.
  std::optional<Guard> lock_unpoisoned() {
    Guard g(*this);
    if (g.was_poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace morva
