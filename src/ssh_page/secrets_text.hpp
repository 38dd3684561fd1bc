// Two small rules of the page's texts and lists: the redaction of the
// session's secrets from any text it shows or logs, and the re-selection of a
// remembered remote disk in a new list.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_protocol/payloads.hpp"

namespace morva::ssh_page {

struct RemoteSelectionHint;

inline constexpr std::size_t kRedactedTextChars = 320;
inline constexpr std::string_view kRedacted = "[redacted]";

// Every occurrence of each non-empty secret, in the given order, becomes
// "[redacted]"; the result is cut to its first 320 Unicode scalar values.
std::string text_redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);
// The same replacement without the cut (texts the event log takes in pieces).
std::string text_secrets_replaced(std::string_view text, std::initializer_list<std::string_view> secrets);

// Consumes the hint: the first disk whose path and prefix fingerprint equal
// the hint's; none without a hint or a match.
std::optional<std::size_t> remote_disk_find_by_hint(std::optional<RemoteSelectionHint>& hint,
                                                    const std::vector<helper_protocol::RemoteDisk>& disks);

}  // namespace morva::ssh_page
