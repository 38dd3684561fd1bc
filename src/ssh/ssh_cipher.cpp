#include "ssh/ssh_cipher.hpp"

#include <cpuid.h>

#include <atomic>

namespace morva::ssh {

std::optional<std::string_view> ssh_cipher_wire_name(SshCipherPreference cipher) {
  switch (cipher) {
    case SshCipherPreference::Aes128Gcm: return "aes128-gcm@openssh.com";
    case SshCipherPreference::Aes256Gcm: return "aes256-gcm@openssh.com";
    case SshCipherPreference::ChaCha20Poly1305: return "chacha20-poly1305@openssh.com";
    case SshCipherPreference::Auto: break;
  }
  return std::nullopt;
}

std::string_view ssh_negotiated_cipher_name(std::string_view library_name) {
  for (auto c : {SshCipherPreference::Aes128Gcm, SshCipherPreference::Aes256Gcm,
                 SshCipherPreference::ChaCha20Poly1305})
    if (*ssh_cipher_wire_name(c) == library_name) return *ssh_cipher_wire_name(c);
  return "unknown";
}

std::vector<SshCipherPreference> ssh_cipher_attempts(SshCipherPreference preference, bool local_aes) {
  using C = SshCipherPreference;
  if (preference != C::Auto) return {preference};
  if (local_aes) return {C::Aes128Gcm, C::Aes256Gcm, C::ChaCha20Poly1305};
  return {C::ChaCha20Poly1305, C::Aes128Gcm, C::Aes256Gcm};
}

std::vector<SshCipherPreference> ssh_cipher_attempts(SshCipherPreference preference) {
  return ssh_cipher_attempts(preference, local_processor_has_aes());
}

namespace {
// -1: not overridden; 0 or 1: the override.
std::atomic<int> aes_override{-1};

bool read_cpuid_aes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0;
}
}  // namespace

bool local_processor_has_aes() {
  int o = aes_override.load();
  if (o >= 0) return o == 1;
  static const bool cached = read_cpuid_aes();
  return cached;
}

void local_processor_aes_override(std::optional<bool> value) { aes_override.store(value ? (*value ? 1 : 0) : -1); }

}  // namespace morva::ssh
