#include "transfer/transfer_dir_lock.hpp"

#include <map>

#include "core/ascii.hpp"

#include "transfer/transfer_state_dir.hpp"

namespace morva::transfer {
namespace {

// The claims this thread holds, by name; a dropped last guard leaves an
// expired entry that the next acquisition replaces.
thread_local std::map<std::string, std::weak_ptr<platform::NamedClaim>> thread_claims;

}  // namespace

std::string transfer_dir_lock_key(std::string_view id) {
  return "morva-clone.transfer.v1." + ascii_lower(id);
}

Result<TransferDirLock> transfer_dir_lock(std::string_view id) {
  MORVA_CHECK(transfer_id_check(id));
  std::string key = transfer_dir_lock_key(id);
  if (auto it = thread_claims.find(key); it != thread_claims.end()) {
    if (auto held = it->second.lock()) return TransferDirLock(std::move(key), std::move(held));
    thread_claims.erase(it);
  }
  auto created = MORVA_TRY(platform::named_claim_create(key));
  if (created.outcome == platform::NamedClaimOutcome::AlreadyExists)
    return fail(ErrorKind::WouldBlock, std::string(kTransferRunningText));
  std::shared_ptr<platform::NamedClaim> claim(std::move(created.claim));
  thread_claims[key] = claim;
  return TransferDirLock(std::move(key), std::move(claim));
}

}  // namespace morva::transfer
