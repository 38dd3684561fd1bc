// The records a connection is made from: where and how a remote Linux machine
// is reached (SshEndpointConfig: host, port, user name, authentication without
// its secret, known-hosts store, cipher, host-key switch) and how a remote
// disk is read over it (TransferOptions: compression, level, block size,
// checksum), with the one rule on the options.
//
// The saved jobs store these records (transfer/ holds their JSON and the
// rules of a saved job); the transport and the helper client only read them.
// The endpoint never holds a secret: a password or key passphrase lives only
// in the session that asked for it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/error.hpp"

namespace morva::ssh {

struct PasswordAuth {
  bool operator==(const PasswordAuth&) const = default;
};
struct PrivateKeyAuth {
  std::string key_path;
  bool operator==(const PrivateKeyAuth&) const = default;
};
using AuthReference = std::variant<PasswordAuth, PrivateKeyAuth>;

enum class SshCipherPreference : std::uint8_t { Auto = 0, Aes128Gcm = 1, Aes256Gcm = 2, ChaCha20Poly1305 = 3 };

struct SshEndpointConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthReference auth = PasswordAuth{};
  std::string known_hosts_path;
  SshCipherPreference cipher = SshCipherPreference::Auto;
  bool ignore_host_key_verification = false;
  // Every field equal, texts byte for byte.
  bool operator==(const SshEndpointConfig&) const = default;
};

enum class TransferCompression : std::uint8_t { Auto = 0, None = 1, Gzip = 2, Zstd = 3, Lz4 = 4 };

struct TransferOptions {
  TransferCompression compression = TransferCompression::Lz4;
  std::int32_t compression_level = 0;
  std::uint64_t chunk_size = 4u << 20;  // bytes
  bool checksum = true;
  bool operator==(const TransferOptions&) const = default;
};

// The block size 1, 2, 4, 8 or 16 MiB ("chunk size must be 1, 2, 4, 8, or 16
// MiB"), then the level for the codec: -7 to 22 for Auto and Zstd, 0 to 9 for
// Gzip, 0 for None and Lz4 ("compression level is out of range for selected
// codec"); both invalid input.
Status transfer_options_validate(const TransferOptions& options);

}  // namespace morva::ssh
