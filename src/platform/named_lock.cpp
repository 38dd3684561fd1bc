#include "platform/named_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/abstract_socket.hpp"

namespace morva::platform {
namespace {

Result<std::pair<sockaddr_un, socklen_t>> abstract_address(const std::string& name) {
  auto a = name.empty() ? std::nullopt : abstract_socket_address(name);
  if (!a) return fail(ErrorKind::InvalidInput, "claim name does not fit an abstract socket address");
  return std::pair{a->addr, a->length};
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
