#include "disk/destination_lock.hpp"

#include <optional>

#include "core/sha256.hpp"
#include "disk/local_disk.hpp"
#include "platform/device_tree.hpp"

namespace morva::disk {
namespace {

struct Slot {
  std::string key;
  DestinationLockEvent event;
};
thread_local std::optional<Slot> registry;

}  // namespace

DestinationLock::DestinationLock(DestinationLock&& o) noexcept
    : key_(std::move(o.key_)), event_(std::move(o.event_)), registered_(o.registered_) {
  o.registered_ = false;
}

DestinationLock& DestinationLock::operator=(DestinationLock&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    event_ = std::move(o.event_);
    registered_ = o.registered_;
    o.registered_ = false;
  }
  return *this;
}

DestinationLock::~DestinationLock() { release(); }

void DestinationLock::release() {
  if (registered_) {
    registry.reset();
    registered_ = false;
  }
  event_.reset();
}

Result<std::string> destination_lock_key(std::string_view identity) {
  std::string_view t = trim_white(identity);
  if (t.empty() || t.size() > 4096)
    return fail(ErrorKind::InvalidInput, "Destination has no bounded stable hardware identity");
  std::string folded(t);
  for (auto& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return "morva-clone.destination.v1." + sha256_hex_of_text(folded);
}

std::u16string destination_lock_event_name(const std::string& key) {
  std::u16string name = platform::utf16_from_utf8("Global\\" + key);
  name.push_back(u'\0');
  return name;
}

std::string destination_lock_claim_name(const std::string& key) { return key; }

Result<CreatedDestinationEvent> destination_lock_event_create(std::string_view identity) {
  std::string key = MORVA_TRY(destination_lock_key(identity));
  auto created = MORVA_TRY(platform::named_claim_create(destination_lock_claim_name(key)));
  if (created.outcome == platform::NamedClaimOutcome::AlreadyExists)
    return fail(ErrorKind::WouldBlock, kDestinationBusyText);
  return CreatedDestinationEvent{std::move(key), DestinationLockEvent(std::move(created.claim))};
}

Result<DestinationLock> destination_lock_acquire(std::string_view identity) {
  std::string key = MORVA_TRY(destination_lock_key(identity));
  if (registry) {
    Slot copy = *registry;
    if (copy.key == key) return DestinationLock(std::move(copy.key), std::move(copy.event), false);
    return fail(ErrorKind::WouldBlock, kDestinationBusyText);
  }
  auto created = MORVA_TRY(destination_lock_event_create(identity));
  registry = Slot{created.key, created.event};
  return DestinationLock(std::move(created.key), std::move(created.event), true);
}

void destination_lock_release(DestinationLock lock) { lock.release(); }

std::optional<RegisteredDestinationLock> destination_lock_registered() {
  if (!registry) return std::nullopt;
  return RegisteredDestinationLock{registry->key, registry->event};
}

Result<bool> destination_lock_probe_key(const std::string& key) {
  return platform::named_claim_probe(destination_lock_claim_name(key));
}

}  // namespace morva::disk
