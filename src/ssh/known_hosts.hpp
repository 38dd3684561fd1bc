// The known-hosts store and the host-key decision of a connection attempt.
//
// The store is our own compact JSON array of {host, port, algorithm,
// fingerprint} objects (at most 1 MiB; a missing file is an empty store), read
// anew for every check and rewritten through a fresh temporary file, flushed
// (platform::file_sync), one replacing rename and a flush of the folder
// (platform::folder_sync); tests watch both flushes through the platform's
// sync hooks. No system store is read. A fingerprint is
// "SHA256:" and the unpadded base64 of the SHA-256 of the key's wire form, the
// form ssh-keygen -l prints.
//
// The decision: a pinned key is compared and nothing else consulted; with
// verification switched off everything is accepted unread; otherwise the
// store decides, and the user is asked (through the page's prompt) for a new
// host. A changed key is refused whatever the user answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/random.hpp"

namespace morva::ssh {

inline constexpr size_t kKnownHostsMaxBytes = 1u << 20;

struct KnownHostEntry {
  std::string host;
  uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  bool operator==(const KnownHostEntry&) const = default;
};

// What the host-key prompt is shown.
struct HostKeyPromptRequest {
  std::string host;
  std::string algorithm;
  std::string fingerprint;
  uint16_t port = 0;
  uint8_t changed = 0;  // 0 new host, 1 the stored key differs
};

enum class HostKeyDecision : uint8_t { TrustOnce = 0, Remember = 1, Reject = 2 };

using HostKeyPrompt = std::function<HostKeyDecision(const HostKeyPromptRequest&)>;

struct HostKeyIdentity {
  std::string algorithm;
  std::string fingerprint;
  bool operator==(const HostKeyIdentity&) const = default;
};

// The accepted server key of a connection, written by the check.
class ObservedHostKey {
 public:
  void store(HostKeyIdentity key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  std::optional<HostKeyIdentity> get() const {
    std::lock_guard lock(mutex_);
    return key_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<HostKeyIdentity> key_;
};

// "SHA256:" and 43 characters of unpadded base64 of the SHA-256 of `key_blob`.
std::string host_key_fingerprint_of_blob(std::span<const uint8_t> key_blob);
// Standard base64 without padding.
std::string base64_unpadded(std::span<const uint8_t> bytes);

Result<std::vector<KnownHostEntry>> known_hosts_load(const std::filesystem::path& path);
Status known_hosts_remember(const std::filesystem::path& path, const std::string& host, uint16_t port,
                            const std::string& algorithm, const std::string& fingerprint,
                            const platform::RandomSource& random = platform::system_random());
// SHA-256 of the compact text of the loaded list (a missing file: of "[]").
Result<std::string> known_hosts_fingerprint(const std::filesystem::path& path);
// The compact text: keys in the order host, port, algorithm, fingerprint.
std::string known_hosts_serialize(const std::vector<KnownHostEntry>& entries);

struct HostKeyCheckInputs {
  std::string host;
  uint16_t port = 0;
  std::filesystem::path known_hosts_path;
  bool ignore_host_key_verification = false;
  std::optional<HostKeyIdentity> pinned;
  HostKeyPrompt prompt;  // none: every question answers reject
  ObservedHostKey* observed = nullptr;
};

// True: accept (the key went into the observed slot).
bool ssh_host_key_check(const HostKeyCheckInputs& inputs, const HostKeyIdentity& offered);

}  // namespace morva::ssh
