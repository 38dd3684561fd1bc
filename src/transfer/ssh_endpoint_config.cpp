#include "transfer/ssh_endpoint_config.hpp"

#include <algorithm>
#include <array>

#include "transfer/job_json.hpp"
#include "transfer/job_path_text.hpp"

namespace morva::transfer {
namespace {

constexpr std::array<std::string_view, 4> kCipherWords = {"auto", "aes128_gcm", "aes256_gcm", "cha_cha20_poly1305"};

constexpr std::size_t kSavedTextMax = 255;
constexpr std::size_t kPathMax = 4096;

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The length of the UTF-8 white-space character at the front of `s`, or 0.
// White space as Unicode defines it (the White_Space property).
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.starts_with(seq); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && b0 == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b2 >= 0x80 && b2 <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// The same at the end of `s`.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n)
    if (leading_space_length(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view unicode_trim(std::string_view s) {
  while (std::size_t n = leading_space_length(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

Error saved_invalid() { return Error(ErrorKind::InvalidInput, std::string(kSavedEndpointInvalidText)); }

Result<AuthReference> auth_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() != "password") return fail(job_config_malformed());
    Result<AuthReference> password{std::in_place, std::in_place_type<PasswordAuth>};
    return password;
  }
  auto outer = MORVA_TRY(JobJsonObject::open(value, {"private_key"}));
  const nlohmann::json* inner = MORVA_TRY(outer.require("private_key"));
  if (!inner->is_object()) return fail(job_config_malformed());
  auto key = inner->find("key_path");
  if (key == inner->end()) return fail(job_config_malformed());
  AuthReference auth{std::in_place_type<PrivateKeyAuth>};
  std::get<PrivateKeyAuth>(auth).key_path = MORVA_TRY(job_json_string(*key));
  return auth;
}

}  // namespace

std::string_view ssh_cipher_preference_word(SshCipherPreference cipher) {
  return kCipherWords[static_cast<std::size_t>(cipher) % kCipherWords.size()];
}

std::optional<SshCipherPreference> ssh_cipher_preference_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kCipherWords.size(); ++i)
    if (kCipherWords[i] == word) return static_cast<SshCipherPreference>(i);
  return std::nullopt;
}

Status ssh_endpoint_saved_rules_check(const SshEndpointConfig& e) {
  if (e.host.empty() || e.host.size() > kSavedTextMax) return fail(saved_invalid());
  if (unicode_trim(e.host).size() != e.host.size()) return fail(saved_invalid());
  if (has_control_byte(e.host)) return fail(saved_invalid());
  if (e.port == 0) return fail(saved_invalid());
  if (e.username.empty() || e.username.size() > kSavedTextMax || has_control_byte(e.username))
    return fail(saved_invalid());
  if (!job_path_is_absolute(e.known_hosts_path)) return fail(saved_invalid());
  return {};
}

Status ssh_endpoint_saved_key_path_check(const SshEndpointConfig& e) {
  const auto* key = std::get_if<PrivateKeyAuth>(&e.auth);
  if (key == nullptr) return {};
  if (key->key_path.empty() || key->key_path.size() > kPathMax || !job_path_is_absolute(key->key_path))
    return fail(ErrorKind::InvalidInput, std::string(kSavedKeyPathInvalidText));
  return {};
}

Status resume_endpoint_validate(const SshEndpointConfig& e) {
  const bool endpoint_ok = !unicode_trim(e.host).empty() && e.host.size() <= 1024 &&
                           !unicode_trim(e.username).empty() && e.username.size() <= 256 && e.port != 0 &&
                           e.known_hosts_path.size() <= kPathMax;
  if (!endpoint_ok) return fail(ErrorKind::InvalidInput, "resume SSH endpoint is invalid or exceeds limits");
  if (const auto* key = std::get_if<PrivateKeyAuth>(&e.auth);
      key != nullptr && (key->key_path.empty() || key->key_path.size() > kPathMax))
    return fail(ErrorKind::InvalidInput, "resume SSH key path is invalid or exceeds limits");
  return {};
}

std::optional<std::string> ssh_cipher_display_name(std::string_view negotiated) {
  if (negotiated == "chacha20-poly1305@openssh.com") return "ChaCha20-Poly1305";
  if (negotiated == "aes128-gcm@openssh.com") return "AES-128-GCM";
  if (negotiated == "aes256-gcm@openssh.com") return "AES-256-GCM";
  return std::nullopt;
}

nlohmann::ordered_json ssh_endpoint_to_json(const SshEndpointConfig& e) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["host"] = e.host;
  o["port"] = e.port;
  o["username"] = e.username;
  if (const auto* key = std::get_if<PrivateKeyAuth>(&e.auth)) {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    inner["key_path"] = key->key_path;
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer["private_key"] = std::move(inner);
    o["auth"] = std::move(outer);
  } else {
    o["auth"] = "password";
  }
  o["known_hosts_path"] = e.known_hosts_path;
  o["cipher"] = std::string(ssh_cipher_preference_word(e.cipher));
  o["ignore_host_key_verification"] = e.ignore_host_key_verification;
  return o;
}

Result<SshEndpointConfig> ssh_endpoint_from_json(const nlohmann::json& value) {
  auto o = MORVA_TRY(JobJsonObject::open(value, {"host", "port", "username", "auth", "known_hosts_path", "cipher",
                                                 "ignore_host_key_verification"}));
  SshEndpointConfig e;
  e.host = MORVA_TRY(o.text("host"));
  e.port = MORVA_TRY(o.u16("port"));
  e.username = MORVA_TRY(o.text("username"));
  e.auth = MORVA_TRY(auth_from_json(*MORVA_TRY(o.require("auth"))));
  e.known_hosts_path = MORVA_TRY(o.text("known_hosts_path"));
  auto cipher = ssh_cipher_preference_from_word(MORVA_TRY(o.text("cipher")));
  if (!cipher) return fail(job_config_malformed());
  e.cipher = *cipher;
  e.ignore_host_key_verification = MORVA_TRY(o.boolean("ignore_host_key_verification"));
  return e;
}

}  // namespace morva::transfer
