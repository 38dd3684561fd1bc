#include "helper/helper_destination_lock.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "core/sha256.hpp"
#include "helper/helper_sysfs.hpp"

namespace morva::helper {

Result<std::string> destination_lock_key(std::string_view identity) {
  std::string id = trim(identity);
  if (id.empty() || id.size() > 4096)
    return fail(ErrorKind::InvalidInput, "Destination has no bounded stable hardware identity");
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "morva-clone.destination.v1." + sha256_hex_of_text(id);
}

DestinationLock::Holder::~Holder() {
  if (fd >= 0) ::close(fd);
}

Result<DestinationLock> destination_lock_bind(std::string_view identity) {
  std::string key = MORVA_TRY(destination_lock_key(identity));
  sockaddr_un addr{};
  if (key.size() >= sizeof(addr.sun_path))
    return fail(ErrorKind::InvalidInput, "abstract socket name must be shorter than SUN_LEN");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, key.data(), key.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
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
