/*
 * Computes a CRC-32C register by one of two routes with the same result: SSE4.2 instructions,
 * chosen at run time on x86-64, or a byte-wise table built at compile time. The helpers for zeros
 * and 32-bit values turn their input into bytes and go through crc32c, so they too continue a
 * running register.
 */
#include "ext4_reader/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace morva::ext4_reader {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Low bit first, as the polynomial is reflected. Index 128 shifts down to 1 in seven steps and
    // the eighth yields kPolynomial, so kTable[128] is 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

std::uint32_t crc32c_table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The attribute allows SSE4.2 in this one function without raising the baseline of the build, so
// it may be called only after have_sse42 returned true.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc, const std::uint8_t* p,
                                                               std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so the cast loses nothing. Up to seven
  // bytes are left for the loop below.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return c32;
}

bool have_sse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t seed, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (have_sse42()) return crc32c_sse42(seed, bytes.data(), bytes.size());
#endif
  return crc32c_table(seed, bytes.data(), bytes.size());
}

std::uint32_t crc32c_zeros(std::uint32_t seed, std::size_t count) {
  static constexpr std::uint8_t kZeros[16] = {};
  while (count > 0) {
    const std::size_t n = count < sizeof kZeros ? count : sizeof kZeros;
    seed = crc32c(seed, std::span<const std::uint8_t>(kZeros, n));
    count -= n;
  }
  return seed;
}

std::uint32_t crc32c_le32(std::uint32_t seed, std::uint32_t value) {
  // Shifts fix the byte order whatever the host uses: 0x01020304 is fed as 04 03 02 01 here and as
  // 01 02 03 04 in crc32c_be32.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return crc32c(seed, bytes);
}

std::uint32_t crc32c_be32(std::uint32_t seed, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return crc32c(seed, bytes);
}

}  // namespace morva::ext4_reader
