// The cipher of a connection attempt: the OpenSSH wire names of the three
// ciphers offered, the order of the automatic attempts (led by AES-GCM when
// this processor has the AES instructions), and the process-wide cache of that
// processor feature, which tests may override.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ssh/ssh_endpoint.hpp"

namespace morva::ssh {


inline constexpr std::string_view kCipherNoteFallback =
    "Preferred cipher was unavailable; selected the first mutually supported cipher.";
inline constexpr std::string_view kCipherNoteNoRemoteAes =
    "Remote helper has no AES hardware; selected ChaCha20-Poly1305.";

// "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
// "chacha20-poly1305@openssh.com"; Auto has none.
std::optional<std::string_view> ssh_cipher_wire_name(SshCipherPreference cipher);
// The negotiated name as reported: one of the three, else "unknown".
std::string_view ssh_negotiated_cipher_name(std::string_view library_name);

// One connection attempt per entry: the fixed cipher alone, or the three in
// the automatic order.
std::vector<SshCipherPreference> ssh_cipher_attempts(SshCipherPreference preference, bool local_aes);
// The same with the processor feature from the cache.
std::vector<SshCipherPreference> ssh_cipher_attempts(SshCipherPreference preference);

// CPUID leaf 1, ECX bit 25, read once per process; an override wins.
bool local_processor_has_aes();
void local_processor_aes_override(std::optional<bool> value);

}  // namespace morva::ssh
