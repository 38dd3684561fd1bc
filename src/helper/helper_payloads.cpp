/*
 * Builds the payload of an error reply within its size limit and checks the identity fields of a
 * requested disk. The error message is decoded to code points, filtered, and encoded again and
 * again with one character fewer until it fits. Cutting code points instead of bytes keeps the
 * text well-formed.
 */
#include "helper/helper_payloads.hpp"

#include "helper/helper_sysfs.hpp"

namespace morva::helper {
namespace {

// Expects a valid scalar and does not check it. U+00E9 takes the second branch and becomes 0xc3
// 0xa9.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Subtracting one flips the lowest set bit and those below it, so 4096 & 4095 is 0. Zero would
// pass that test too and is excluded first.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::string error_reply_build(const Error& error) {
  // Scalars of the message (ill-formed bytes read as U+FFFD), without control
  // characters, at most 256 of them.
  std::vector<char32_t> chars;
  std::string_view text = error.message();
  size_t i = 0;
  while (i < text.size() && chars.size() < kErrorMessageMaxChars) {
    char32_t cp;
    if (auto next = utf8_decode_at(text, i)) {
      cp = *next;
    } else {
      cp = 0xfffd;
      // Skipping one byte after a failed decode keeps the loop moving.
      ++i;
    }
    // Dropped characters do not count towards the limit of 256.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    chars.push_back(cp);
  }
  HelperErrorPayload payload;
  payload.code = error.kind() == ErrorKind::PermissionDenied ? "permission_denied" : "error";
  for (;;) {
    payload.message.clear();
    for (char32_t cp : chars) utf8_append(payload.message, cp);
    auto encoded = error_reply_encode(payload);
    if (!encoded) return "remote helper operation failed";
    // The size is known only after encoding, so it is measured anew each round. An empty message
    // is returned whatever its size, which ends the loop.
    if (encoded->size() <= kErrorPayloadMaxBytes || chars.empty()) return std::string(encoded->begin(), encoded->end());
    chars.pop_back();
  }
}

Status remote_disk_identity_validate(const RemoteDisk& d) {
  auto refuse = [] { return fail(ErrorKind::InvalidData, "invalid remote disk identity"); };
  if (d.path.empty() || d.path.size() > kPathMaxBytes || d.path.find('\0') != std::string::npos)
    return refuse();
  if (d.serial.empty() || d.serial.size() > 256) return refuse();
  if (d.model && d.model->size() > 256) return refuse();
  if (d.source_id.empty() || d.source_id.size() > 512) return refuse();
  if (!helper_protocol::is_hex_fingerprint(d.prefix_fingerprint)) return refuse();
  if (d.size_bytes == 0) return refuse();
  // The power-of-two test comes first and rules out a zero divisor. With 512-byte sectors a size
  // of 1,000,000 is refused, as 64 bytes remain.
  if (!power_of_two(d.logical_sector_bytes) || d.size_bytes % d.logical_sector_bytes != 0)
    return refuse();
  return {};
}

bool connection_info_equal(const std::optional<ConnectionInfo>& a,
                           const std::optional<ConnectionInfo>& b) {
  return a == b;
}

bool remote_disk_equal(const RemoteDisk& a, const RemoteDisk& b) { return a == b; }

}  // namespace morva::helper
