#include "ssh/endpoint_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "ssh/helper_materialize.hpp"
#include "ssh/known_hosts.hpp"

namespace morva::ssh {

std::string key_file_word(const std::string& key_path) {
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || static_cast<uint64_t>(st.st_size) > kKeyFileHashMaxBytes)
    return "invalid";
  int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  std::string bytes;
  char buf[65536];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kKeyFileHashMaxBytes) break;
  }
  ::close(fd);
  std::string word = (failed || bytes.size() > kKeyFileHashMaxBytes) ? "invalid" : sha256_hex_of_text(bytes);
  explicit_bzero(bytes.data(), bytes.size());
  return word;
}

std::string auth_reference_fingerprint(const SshAuthSecret& secret) {
  SecretBuffer text;
  if (auto* p = secret.as_password()) {
    text = SecretBuffer("password:" + std::string(p->password.view()));
  } else {
    const auto& k = *secret.as_private_key();
    std::string t = "key:" + utf8_lossy(k.key_path) + ":";
    if (k.passphrase) t += k.passphrase->view();
    t += ':';
    t += key_file_word(k.key_path);
    text = SecretBuffer(t);
    explicit_bzero(t.data(), t.size());
  }
  return sha256_hex_of_text(text.view());
}

Result<SshEndpointIdentity> ssh_endpoint_identity_build(const SshIdentityInputs& in, const SshAuthSecret& secret,
                                                        const std::string& helper_path) {
  SshEndpointIdentity id;
  id.host = in.host;
  id.username = in.username;
  id.port = in.port;
  id.known_hosts_path = in.known_hosts_path;
  id.ignore_host_key_verification = in.ignore_host_key_verification;
  id.cipher = in.cipher;
  id.auth_fingerprint = auth_reference_fingerprint(secret);
  if (auto* k = secret.as_private_key()) {
    id.auth_kind = "private_key";
    id.key_path = k->key_path;
  } else {
    id.auth_kind = "password";
  }
  auto kh = known_hosts_fingerprint(in.known_hosts_path);
  id.known_hosts_fingerprint = kh ? *kh : std::string();
  id.helper_identity = MORVA_TRY(helper_binary_identity(helper_path));
  return id;
}

namespace {
bool common_fields_match(const SshEndpointIdentity& id, const SshEndpointConfig& e,
                         const std::string& helper_path) {
  if (id.host != e.host || id.port != e.port || id.username != e.username || id.cipher != e.cipher ||
      id.ignore_host_key_verification != e.ignore_host_key_verification || id.known_hosts_path != e.known_hosts_path)
    return false;
  auto kh = known_hosts_fingerprint(e.known_hosts_path);
  if (!kh || *kh != id.known_hosts_fingerprint) return false;
  auto helper = helper_binary_identity(helper_path);
  return helper && *helper == id.helper_identity;
}
}  // namespace

bool ssh_identity_matches_form(const SshEndpointIdentity& id, const SshEndpointConfig& form,
                               const SshAuthSecret& secret, const std::string& helper_path) {
  return common_fields_match(id, form, helper_path) && auth_reference_fingerprint(secret) == id.auth_fingerprint;
}

bool ssh_identity_matches_job(const SshEndpointIdentity& id, const SshEndpointConfig& job,
                              const std::string& helper_path) {
  if (!common_fields_match(id, job, helper_path)) return false;
  if (auto* k = std::get_if<PrivateKeyAuth>(&job.auth))
    return id.auth_kind == "private_key" && id.key_path && *id.key_path == k->key_path;
  return id.auth_kind == "password";
}

}  // namespace morva::ssh
