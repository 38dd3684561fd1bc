// SHA-256 and lower-case hex.
//
// Hashing goes through OpenSSL's low-level SHA256_* calls: the static helper
// program must not pull in the EVP layer, which reads configuration files at
// run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/sha.h>

namespace morva {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 state. Copyable, so a running digest can be forked.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything added so far; the state is reset afterwards.
  Sha256Digest finish();

 private:
  SHA256_CTX ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The 64 lower-case hexadecimal characters of a digest.
std::string sha256_digest_hex(const Sha256Digest& digest);
// The lower-case hex SHA-256 of a text.
std::string sha256_hex_of_text(std::string_view text);
// Parses exactly 64 hexadecimal characters (either case); nothing otherwise.
std::optional<Sha256Digest> sha256_digest_from_hex(std::string_view hex);

}  // namespace morva
