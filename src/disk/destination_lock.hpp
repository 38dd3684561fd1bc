// The exclusive claim on a destination disk, across threads and processes,
// keyed by the disk's hardware identity and re-entrant within one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/named_lock.hpp"

namespace morva::disk {

inline constexpr const char* kDestinationBusyText =
    "Destination disk is busy in another running operation; wait for it to finish or cancel it";
inline constexpr const char* kDestinationIdentityChangedText =
    "Destination identity changed after the operation acquired its lock";

// A shared, reference-counted holder of the claim; the claim is released when
// the last holder goes.
using DestinationLockEvent = std::shared_ptr<platform::NamedClaim>;

class DestinationLock {
 public:
  DestinationLock(std::string key, DestinationLockEvent event, bool registered)
      : key_(std::move(key)), event_(std::move(event)), registered_(registered) {}
  DestinationLock(DestinationLock&& other) noexcept;
  DestinationLock& operator=(DestinationLock&& other) noexcept;
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;
  // Dropping a guard releases it (see destination_lock_release).
  ~DestinationLock();

  const std::string& key() const { return key_; }
  bool registered() const { return registered_; }

 private:
  friend void destination_lock_release(DestinationLock lock);
  void release();
  std::string key_;
  DestinationLockEvent event_;
  bool registered_ = false;
};

Result<std::string> destination_lock_key(std::string_view identity);
// The Windows event name "Global\<key>" as zero-terminated UTF-16.
std::u16string destination_lock_event_name(const std::string& key);
// The name of the claim on this platform: the key itself.
std::string destination_lock_claim_name(const std::string& key);

Result<DestinationLock> destination_lock_acquire(std::string_view identity);
void destination_lock_release(DestinationLock lock);

struct CreatedDestinationEvent {
  std::string key;
  DestinationLockEvent event;
};
Result<CreatedDestinationEvent> destination_lock_event_create(std::string_view identity);

// The thread's registered lock, if any: its key and a new reference to its holder.
struct RegisteredDestinationLock {
  std::string key;
  DestinationLockEvent event;
};
std::optional<RegisteredDestinationLock> destination_lock_registered();

// Whether some holder has the disk's lock (the window's busy test; claims nothing).
Result<bool> destination_lock_probe_key(const std::string& key);

}  // namespace morva::disk
