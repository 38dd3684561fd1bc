#include "platform/named_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace morva::platform {
namespace {

Result<std::pair<sockaddr_un, socklen_t>> abstract_address(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path)
    return fail(ErrorKind::InvalidInput, "claim name does not fit an abstract socket address");
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

}  // namespace

NamedClaim::~NamedClaim() {
  if (fd_ >= 0) ::close(fd_);
}

Result<NamedClaimResult> named_claim_create(const std::string& name) {
  auto [addr, len] = MORVA_TRY(abstract_address(name));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno, "cannot create lock socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return NamedClaimResult{NamedClaimOutcome::AlreadyExists, nullptr};
    return fail_errno(e, "cannot bind lock socket");
  }
  return NamedClaimResult{NamedClaimOutcome::Created, std::make_unique<NamedClaim>(fd)};
}

Result<bool> named_claim_probe(const std::string& name) {
  auto [addr, len] = MORVA_TRY(abstract_address(name));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno, "cannot create lock probe socket");
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int e = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (e == ECONNREFUSED || e == ENOENT) return false;
  return fail_errno(e, "cannot probe lock socket");
}

}  // namespace morva::platform
