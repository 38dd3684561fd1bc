// What a live connection was opened with (SshEndpointIdentity), compared
// before a session is reused for the form or for a saved job, and the
// authentication fingerprint that stands for the secret without keeping it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ssh/ssh_auth_secret.hpp"
#include "ssh/ssh_endpoint.hpp"

namespace morva::ssh {

inline constexpr uint64_t kKeyFileHashMaxBytes = 4u << 20;

struct SshEndpointIdentity {
  std::string host;
  std::string username;
  std::string auth_fingerprint;
  std::string known_hosts_path;
  std::string known_hosts_fingerprint;  // empty when it could not be computed
  std::string helper_identity;
  std::optional<std::string> key_path;
  std::string auth_kind;                // "password" or "private_key"
  uint16_t port = 0;
  bool ignore_host_key_verification = false;
  SshCipherPreference cipher = SshCipherPreference::Auto;
};

// 64 lower-case hexadecimal digits; never fails (key-file problems change the
// hashed text: "missing", "invalid", "unreadable").
std::string auth_reference_fingerprint(const SshAuthSecret& secret);
// The word standing for a key file in that text.
std::string key_file_word(const std::string& key_path);

struct SshIdentityInputs {
  std::string host;
  std::string username;
  uint16_t port = 0;
  std::string known_hosts_path;
  bool ignore_host_key_verification = false;
  SshCipherPreference cipher = SshCipherPreference::Auto;
};

// Only the helper identity can fail it.
Result<SshEndpointIdentity> ssh_endpoint_identity_build(const SshIdentityInputs& inputs, const SshAuthSecret& secret,
                                                        const std::string& helper_path);

// The comparisons: with the page's form (secret and helper file given now),
// and with a saved job's endpoint (no secret).
bool ssh_identity_matches_form(const SshEndpointIdentity& identity, const SshEndpointConfig& form,
                               const SshAuthSecret& secret, const std::string& helper_path);
bool ssh_identity_matches_job(const SshEndpointIdentity& identity, const SshEndpointConfig& job,
                              const std::string& helper_path);

}  // namespace morva::ssh
