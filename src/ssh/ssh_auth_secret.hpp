// The secret one connection authenticates with: a password, or a private-key
// path with an optional passphrase. Held in wiped buffers, never stored.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ssh/secret_buffer.hpp"

namespace morva::ssh {

inline constexpr size_t kSshPasswordMaxBytes = 16384;
inline constexpr size_t kSshKeyPathMaxBytes = 4096;
inline constexpr size_t kSshPassphraseMaxBytes = 16384;

struct PasswordSecret {
  SecretBuffer password;
};
struct PrivateKeySecret {
  std::string key_path;
  std::optional<SecretBuffer> passphrase;
};

class SshAuthSecret {
 public:
  static SshAuthSecret password(std::string_view text) { return SshAuthSecret(PasswordSecret{SecretBuffer(text)}); }
  static SshAuthSecret private_key(std::string key_path, std::optional<std::string_view> passphrase = std::nullopt) {
    PrivateKeySecret k{std::move(key_path), std::nullopt};
    if (passphrase) k.passphrase.emplace(*passphrase);
    return SshAuthSecret(std::move(k));
  }
  SshAuthSecret clone() const {
    if (auto* p = as_password()) return SshAuthSecret(PasswordSecret{p->password.clone()});
    const auto& k = *as_private_key();
    PrivateKeySecret c{k.key_path, std::nullopt};
    if (k.passphrase) c.passphrase.emplace(k.passphrase->clone());
    return SshAuthSecret(std::move(c));
  }
  const PasswordSecret* as_password() const { return std::get_if<PasswordSecret>(&value_); }
  const PrivateKeySecret* as_private_key() const { return std::get_if<PrivateKeySecret>(&value_); }

 private:
  explicit SshAuthSecret(std::variant<PasswordSecret, PrivateKeySecret> v) : value_(std::move(v)) {}
  std::variant<PasswordSecret, PrivateKeySecret> value_;
};

}  // namespace morva::ssh
