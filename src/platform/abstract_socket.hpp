// Addresses in Linux's abstract Unix socket namespace: a leading NUL, then
// the name, with the length counting only the bytes used.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace morva::platform {

struct AbstractSocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// None when the name does not fit beside the leading NUL.
inline std::optional<AbstractSocketAddress> abstract_socket_address(std::string_view name) {
  AbstractSocketAddress a;
  if (name.size() + 1 > sizeof a.addr.sun_path) return std::nullopt;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

}  // namespace morva::platform
