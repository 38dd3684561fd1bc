// The claim on one saved transfer's folder, so that two program instances (or
// two workers of one) never run, resume or remove the same transfer at once.
//
// The claim is a machine-wide named claim ("morva-clone.transfer.v1." and the
// lower-cased transfer identifier; Linux: an abstract-namespace socket), which
// the kernel releases when the holding process dies. It is re-entrant within
// the thread that holds it: a job runner that holds its transfer's claim can
// still discard the transfer's folder. A holder in another thread or process
// makes the acquisition fail with kind would block, "transfer is already
// running". A guard stays on the thread that took it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/named_lock.hpp"

namespace morva::transfer {

inline constexpr std::string_view kTransferRunningText = "transfer is already running";

class TransferDirLock {
 public:
  TransferDirLock(std::string key, std::shared_ptr<platform::NamedClaim> claim)
      : key_(std::move(key)), claim_(std::move(claim)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<platform::NamedClaim> claim_;
};

// The claim's name for a transfer identifier.
std::string transfer_dir_lock_key(std::string_view id);

// Fails for an invalid identifier ("invalid transfer identifier", invalid
// input) and for a claim held elsewhere (kTransferRunningText, would block).
Result<TransferDirLock> transfer_dir_lock(std::string_view id);

}  // namespace morva::transfer
