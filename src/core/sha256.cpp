/*
 * Wraps OpenSSL's running SHA-256 state and converts digests to and from hexadecimal text. The
 * one-shot functions drive a local Sha256 through update and finish, and the text helpers build on
 * them through hex_lower.
 */
#include "core/sha256.hpp"

namespace morva {

Sha256::Sha256() { SHA256_Init(&ctx_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty view may carry a null data pointer; adding no bytes leaves the digest unchanged, so
  // the call is skipped.
  if (!bytes.empty()) SHA256_Update(&ctx_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) SHA256_Update(&ctx_, text.data(), text.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx_);
  // SHA256_Final uses up the state; starting it afresh lets the same object hash the next,
  // unrelated message.
  SHA256_Init(&ctx_);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.finish();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

std::string sha256_digest_hex(const Sha256Digest& digest) { return hex_lower(digest); }

std::string sha256_hex_of_text(std::string_view text) { return sha256_digest_hex(sha256(text)); }

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Sha256Digest> sha256_digest_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits are 0 to 15 here, so "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace morva
