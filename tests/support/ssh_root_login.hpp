// The root login of the tests' loopback sshd (SshdServer) as the connect
// tests use it: the connect parameters by the server's root key, the skip for
// a machine without the OpenSSH server, and the capabilities record a fake
// helper script replies with (no AES hardware, every streaming mode).
#pragma once

#include <filesystem>
#include <string>

#include "ssh/ssh_session.hpp"
#include "support/loop_device.hpp"
#include "support/sshd_server.hpp"

#define REQUIRE_SSHD()  \
  MORVA_REQUIRE_ROOT(); \
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "OpenSSH server is not installed"

namespace morva::test {

inline const std::string kFakeHelperCapsNoAes =
    "{\"architecture\":\"x86_64\",\"aes_hardware\":false,\"device_streaming\":true,"
    "\"continuous_device_streaming\":true,\"configurable_stream_buffer\":true}";

// Root by the server's key to `port` (the server or a relay in front of it),
// ChaCha20-Poly1305, host key verification off.
inline ssh::SshConnectParams root_connect_params(const SshdServer& sshd, int port,
                                                 const std::filesystem::path& known_hosts) {
  ssh::SshConnectParams p;
  p.host = "127.0.0.1";
  p.port = static_cast<uint16_t>(port);
  p.username = "root";
  p.known_hosts_path = known_hosts;
  p.auth = ssh::SshAuthSecret::private_key(sshd.root_key().string());
  p.ignore_host_key_verification = true;
  p.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
  return p;
}

}  // namespace morva::test
