// Machine-wide named claims, the stand-in for a named Windows event that
// exists while some holder keeps a handle on it.
//
// Linux backend: an abstract-namespace Unix datagram socket bound to the name
// (without any "Global\" prefix). Binding is the atomic claim; an address in
// use means another holder exists; the name is freed when the last descriptor
// closes, also when a holding process dies. A connect() to the name is the
// probe that claims nothing. Unlike a Windows event the claim is per network
// namespace, so the disk layer keeps an O_EXCL open as a second barrier.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace morva::platform {

// An open claim; closing it (destruction) releases this holder's part.
class NamedClaim {
 public:
  explicit NamedClaim(int fd) : fd_(fd) {}
  ~NamedClaim();
  NamedClaim(const NamedClaim&) = delete;
  NamedClaim& operator=(const NamedClaim&) = delete;

 private:
  int fd_;
};

enum class NamedClaimOutcome { Created, AlreadyExists };

struct NamedClaimResult {
  NamedClaimOutcome outcome = NamedClaimOutcome::Created;
  std::unique_ptr<NamedClaim> claim;  // set when Created
};

// Creates the claim, or reports that one exists; other failures are errors.
Result<NamedClaimResult> named_claim_create(const std::string& name);
// True when some holder has the claim, false when nobody has; errors otherwise.
Result<bool> named_claim_probe(const std::string& name);

}  // namespace morva::platform
