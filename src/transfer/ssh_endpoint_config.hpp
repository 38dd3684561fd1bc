// SshEndpointConfig: where and how a remote Linux machine is reached (host,
// port, user name, authentication without its secret, known-hosts store,
// cipher, host-key switch), its JSON entry inside the job file, the rules a
// saved endpoint must meet, the looser bounds check of the endpoint a resume
// arrives with, and the display names of negotiated ciphers.
//
// The record never holds a secret: a password or key passphrase lives only in
// the session that asked for it.
//
// Not here: the job file around the entry (ssh_job_config), connecting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ssh/ssh_endpoint.hpp"

namespace morva::transfer {

// The records are the transport's (ssh/ssh_endpoint.hpp); the job file names
// them here.
using ssh::AuthReference;
using ssh::PasswordAuth;
using ssh::PrivateKeyAuth;
using ssh::SshCipherPreference;
using ssh::SshEndpointConfig;

inline constexpr std::string_view kSavedEndpointInvalidText = "SSH job config contains invalid or oversized fields";
inline constexpr std::string_view kSavedKeyPathInvalidText = "private-key path must be absolute and bounded";

// "auto", "aes128_gcm", "aes256_gcm", "cha_cha20_poly1305"; the reader takes
// exactly these words (case-sensitive).
std::string_view ssh_cipher_preference_word(SshCipherPreference cipher);
std::optional<SshCipherPreference> ssh_cipher_preference_from_word(std::string_view word);

// The saved-endpoint rules on host, port, user name and known-hosts path, in
// their order; failure: kSavedEndpointInvalidText (invalid input).
Status ssh_endpoint_saved_rules_check(const SshEndpointConfig& endpoint);
// The saved rule on a private-key path (1 to 4,096 bytes, absolute); nothing to
// check for password authentication. Failure: kSavedKeyPathInvalidText.
Status ssh_endpoint_saved_key_path_check(const SshEndpointConfig& endpoint);

// The bounds check of the connected endpoint that comes with a resume request:
// trimmed host and user name not empty, host at most 1,024 bytes, user name at
// most 256, port not 0, known-hosts path at most 4,096 bytes (empty allowed):
// "resume SSH endpoint is invalid or exceeds limits"; a private-key path of 1
// to 4,096 bytes: "resume SSH key path is invalid or exceeds limits" (both
// invalid input). No control-byte, absoluteness or cipher rule.
Status resume_endpoint_validate(const SshEndpointConfig& endpoint);

// "ChaCha20-Poly1305", "AES-128-GCM" or "AES-256-GCM" for the OpenSSH names
// of those ciphers (compared exactly); nothing for any other name.
std::optional<std::string> ssh_cipher_display_name(std::string_view negotiated);

// The entry: all seven members in field order; `auth` is "password" or
// {"private_key":{"key_path":...}}.
nlohmann::ordered_json ssh_endpoint_to_json(const SshEndpointConfig& endpoint);
// Any order, each member exactly once, no other member; inside "private_key"
// only "key_path" is required and other members are skipped. Every refusal is
// "SSH job config is malformed".
Result<SshEndpointConfig> ssh_endpoint_from_json(const nlohmann::json& value);

}  // namespace morva::transfer
