/*
 * Turns an identity into an abstract socket name and binds a datagram socket to it; the bound
 * descriptor is the lock. Copies of the returned object share one holder, and the last copy to go
 * closes the descriptor.
 */
#include "helper/helper_destination_lock.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "disk/destination_lock.hpp"
#include "platform/abstract_socket.hpp"

namespace morva::helper {

DestinationLock::Holder::~Holder() {
  if (fd >= 0) ::close(fd);
}

Result<DestinationLock> destination_lock_bind(std::string_view identity) {
  std::string key = MORVA_TRY(morva::disk::destination_lock_key(identity));
  const auto addr = platform::abstract_socket_address(key);
  if (!addr) return fail(ErrorKind::InvalidInput, "abstract socket name must be shorter than SUN_LEN");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  if (::bind(fd, addr->get(), addr->length) != 0) {
    // The close() below may change errno, so the bind error is kept first to tell a taken name
    // from other failures.
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE)
      return fail(ErrorKind::WouldBlock,
                  "Destination disk is busy in another running operation; wait for it to finish or "
                  "cancel it");
    return fail_errno(e);
  }
  return DestinationLock(std::move(key), fd);
}

Result<DestinationLock> destination_lock_acquire(std::string_view serial) {
  // The helper keeps no lock in a per-thread registry: every acquisition binds.
  return destination_lock_bind(serial);
}

}  // namespace morva::helper
