/*
 * Replaces the given secrets in texts and finds a remembered remote disk again in a new list. Both
 * work only on their arguments and keep no state.
 */
#include "ssh_page/secrets_text.hpp"

#include "core/utf8.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

// Replaces first and cuts afterwards: a cut through a secret would leave a part that no longer
// matches.
std::string text_redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return std::string(utf8_prefix(text_secrets_replaced(text, secrets), kRedactedTextChars));
}

std::string text_secrets_replaced(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    // An empty secret is found at every position without moving `from` forward, so the loop below
    // would never end.
    if (secret.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next.append(kRedacted);
      from = at + secret.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::optional<std::size_t> remote_disk_find_by_hint(std::optional<RemoteSelectionHint>& hint,
                                                    const std::vector<helper_protocol::RemoteDisk>& disks) {
  // Empties the caller's hint before the search, so it is spent even when no disk matches.
  std::optional<RemoteSelectionHint> taken = std::exchange(hint, std::nullopt);
  if (!taken) return std::nullopt;
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (disks[i].path == taken->path && disks[i].prefix_fingerprint == taken->prefix_fingerprint) return i;
  return std::nullopt;
}

}  // namespace morva::ssh_page
