#include "ssh/endpoint_debug.hpp"

namespace morva::ssh {

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string_view cipher_name(SshCipherPreference c) {
  switch (c) {
    case SshCipherPreference::Aes128Gcm: return "Aes128Gcm";
    case SshCipherPreference::Aes256Gcm: return "Aes256Gcm";
    case SshCipherPreference::ChaCha20Poly1305: return "ChaCha20Poly1305";
    case SshCipherPreference::Auto: break;
  }
  return "Auto";
}

}  // namespace

std::string ssh_endpoint_config_debug(const SshEndpointConfig& e) {
  std::string auth = "Password";
  if (auto* k = std::get_if<PrivateKeyAuth>(&e.auth)) auth = "PrivateKey { key_path: " + debug_quoted(k->key_path) + " }";
  return "SshEndpointConfig { host: " + debug_quoted(e.host) + ", port: " + std::to_string(e.port) +
         ", username: " + debug_quoted(e.username) + ", auth: " + auth + ", known_hosts_path: " + debug_quoted(e.known_hosts_path) +
         ", cipher: " + std::string(cipher_name(e.cipher)) +
         ", ignore_host_key_verification: " + (e.ignore_host_key_verification ? "true" : "false") + " }";
}

}  // namespace morva::ssh
