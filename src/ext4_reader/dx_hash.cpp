/*
 * Turns a directory entry name into the 32-bit hash used by the directory index. ext4_dx_hash sets
 * up a four-word state, then feeds the name through it in chunks: pack turns each chunk into words
 * and one of the two transforms mixes them into the state. The state carries over from chunk to
 * chunk, so the chunks must be taken in name order. One state word, slightly adjusted, becomes the
 * result.
 */
#include "ext4_reader/dx_hash.hpp"

#include <bit>

namespace morva::ext4_reader {

namespace {

constexpr std::uint32_t kTeaDelta = 0x9E3779B9;
constexpr std::uint32_t kK2 = 0x5A827999;
constexpr std::uint32_t kK3 = 0x6ED9EBA1;
constexpr std::uint32_t kEof = 0x7FFFFFFF;

// Packs up to `words` x 4 bytes of the name into words, each byte shifted in
// as a signed or unsigned character; unfilled words are the length pad.
void pack(std::span<const std::uint8_t> name, std::size_t remaining, bool unsigned_chars, std::uint32_t* out,
          int words) {
  // Repeats the remaining length in all four bytes: 5 bytes left give 0x05050505. Lengths up to
  // 255 fit one byte.
  std::uint32_t pad = static_cast<std::uint32_t>(remaining) | static_cast<std::uint32_t>(remaining) << 8;
  pad |= pad << 16;
  std::uint32_t value = pad;
  std::size_t len = std::min<std::size_t>(remaining, static_cast<std::size_t>(words) * 4);
  int left = words;
  for (std::size_t i = 0; i < len; ++i) {
    // The two readings differ only for bytes from 0x80 up: 0xE9 adds 233 unsigned but -23 signed,
    // which also borrows from the bytes already in the word.
    const std::int32_t c = unsigned_chars ? static_cast<std::int32_t>(name[i])
                                          : static_cast<std::int32_t>(static_cast<std::int8_t>(name[i]));
    // Four bytes push the pad out completely. With "abcde" and four words, the first is
    // 0x61626364, the second 0x05050565, and the other two are pure pad.
    value = static_cast<std::uint32_t>(c) + (value << 8);
    if (i % 4 == 3) {
      *out++ = value;
      value = pad;
      --left;
    }
  }
  // Writes the word in progress, which is plain pad if no byte was left over. After a full chunk
  // `left` is already 0, so neither line writes.
  if (--left >= 0) *out++ = value;
  while (--left >= 0) *out++ = pad;
}

// Uses four input words and changes only buf[0] and buf[1]. The second half of each round needs
// the b0 just updated.
void tea_transform(std::uint32_t buf[4], const std::uint32_t in[4]) {
  std::uint32_t sum = 0;
  std::uint32_t b0 = buf[0], b1 = buf[1];
  const std::uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 0; n < 16; ++n) {
    sum += kTeaDelta;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  buf[0] += b0;
  buf[1] += b1;
}

inline std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// The two terms never share a set bit, so the addition acts as an OR and gives the bitwise
// majority.
inline std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) + ((x ^ y) & z); }
inline std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

template <typename F>
inline void round(F fn, std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s) {
  a = std::rotl(a + fn(b, c, d) + x, s);
}

void half_md4_transform(std::uint32_t buf[4], const std::uint32_t in[8]) {
  std::uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  round(f, a, b, c, d, in[0], 3);
  round(f, d, a, b, c, in[1], 7);
  round(f, c, d, a, b, in[2], 11);
  round(f, b, c, d, a, in[3], 19);
  round(f, a, b, c, d, in[4], 3);
  round(f, d, a, b, c, in[5], 7);
  round(f, c, d, a, b, in[6], 11);
  round(f, b, c, d, a, in[7], 19);

  // Each pass reads all eight words once in its own order, so reordering these calls changes every
  // hash.
  round(g, a, b, c, d, in[1] + kK2, 3);
  round(g, d, a, b, c, in[3] + kK2, 5);
  round(g, c, d, a, b, in[5] + kK2, 9);
  round(g, b, c, d, a, in[7] + kK2, 13);
  round(g, a, b, c, d, in[0] + kK2, 3);
  round(g, d, a, b, c, in[2] + kK2, 5);
  round(g, c, d, a, b, in[4] + kK2, 9);
  round(g, b, c, d, a, in[6] + kK2, 13);

  round(h, a, b, c, d, in[3] + kK3, 3);
  round(h, d, a, b, c, in[7] + kK3, 9);
  round(h, c, d, a, b, in[2] + kK3, 11);
  round(h, b, c, d, a, in[6] + kK3, 15);
  round(h, a, b, c, d, in[1] + kK3, 3);
  round(h, d, a, b, c, in[5] + kK3, 9);
  round(h, c, d, a, b, in[0] + kK3, 11);
  round(h, b, c, d, a, in[4] + kK3, 15);

  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

}  // namespace

std::uint32_t ext4_dx_hash(Ext4HashAlgorithm algorithm, bool unsigned_chars, const std::array<std::uint32_t, 4>& seed,
                           std::span<const std::uint8_t> name) {
  std::uint32_t buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  // One nonzero seed word is enough to replace all four defaults, zero words included.
  if (seed[0] || seed[1] || seed[2] || seed[3])
    for (int i = 0; i < 4; ++i) buf[i] = seed[i];
  std::uint32_t hash = 0;
  std::uint32_t in[8];
  if (algorithm == Ext4HashAlgorithm::HalfMd4) {
    // Each pass takes 32 bytes, the eight words pack fills. An empty name skips the loop and
    // hashes to the initial state.
    for (std::size_t at = 0; at < name.size(); at += 32) {
      pack(name.subspan(at), name.size() - at, unsigned_chars, in, 8);
      half_md4_transform(buf, in);
    }
    hash = buf[1];
  } else {
    for (std::size_t at = 0; at < name.size(); at += 16) {
      pack(name.subspan(at), name.size() - at, unsigned_chars, in, 4);
      tea_transform(buf, in);
    }
    hash = buf[0];
  }
  hash &= ~1u;
  // Compared after the low bit is cleared, so both 0xFFFFFFFE and 0xFFFFFFFF become 0xFFFFFFFC and
  // the end value is never returned.
  if (hash == (kEof << 1)) hash = (kEof - 1) << 1;
  return hash;
}

}  // namespace morva::ext4_reader
