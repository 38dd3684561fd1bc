// The destination lock on Linux: a datagram Unix socket bound to the abstract
// name "\0" + key, held for as long as the descriptor is open. The kernel
// frees the name with the last descriptor, also when the holder dies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva::helper {

// "morva-clone.destination.v1." + SHA-256 hex of the trimmed, ASCII-lower-cased
// identity; "Destination has no bounded stable hardware identity" when it is
// empty or over 4,096 bytes.
Result<std::string> destination_lock_key(std::string_view identity);

class DestinationLock {
 public:
  const std::string& key() const { return key_; }

 private:
  friend Result<DestinationLock> destination_lock_bind(std::string_view identity);
  struct Holder {
    explicit Holder(int f) : fd(f) {}
    ~Holder();
    int fd;
  };
  DestinationLock(std::string key, int fd) : key_(std::move(key)), holder_(std::make_shared<Holder>(fd)) {}
  std::string key_;
  std::shared_ptr<Holder> holder_;
};

// Binds a new lock; would block "Destination disk is busy in another running
// operation; wait for it to finish or cancel it" when the name is taken.
Result<DestinationLock> destination_lock_bind(std::string_view identity);
Result<DestinationLock> destination_lock_acquire(std::string_view serial);

}  // namespace morva::helper
