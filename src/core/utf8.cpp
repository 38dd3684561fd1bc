/*
 * Walks, checks, decodes and encodes UTF-8, and converts UTF-16 to it. utf8_sequence_length holds
 * the rules of well-formedness; the decoder, validator, splitter and lossy copy all advance by its
 * answer, so they agree on where a character ends. The UTF-16 converters share one loop that
 * writes through utf8_append.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace morva {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<std::uint8_t>(text[at]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // E0 followed by 80 to 9F would be an overlong form of a value below U+0800, and ED followed
    // by A0 to BF would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // F0 followed by 80 to 8F would be an overlong form of a value below U+10000, and F4 followed
    // by 90 or more would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence: they are continuation bytes, overlong leads
    // or leads beyond the Unicode range.
    return 0;
  }
  // The subtraction cannot wrap because `at` lies inside the text; the check keeps the reads below
  // within bounds.
  if (text.size() - at < n) return 0;
  const auto b1 = static_cast<std::uint8_t>(text[at + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((static_cast<std::uint8_t>(text[at + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::optional<char32_t> utf8_decode_at(std::string_view text, std::size_t& at) {
  const std::size_t n = utf8_sequence_length(text, at);
  if (n == 0) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[at]);
  // Indexed by sequence length, this strips the length marker from the lead byte. E2 82 AC starts
  // with 2, becomes 0x82 after the second byte and 0x20AC after the third.
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t scalar = b0 & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) scalar = (scalar << 6) | (static_cast<std::uint8_t>(text[at + k]) & 0x3F);
  at += n;
  return scalar;
}

bool utf8_is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_scalar_bytes(std::string_view text, std::size_t at) {
  const std::size_t n = utf8_sequence_length(text, at);
  return n == 0 ? 1 : n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max_scalars) {
    i += utf8_scalar_bytes(text, i);
    ++count;
  }
  // The result is a view into the caller's text and lives no longer than that text.
  return text.substr(0, i);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    i += utf8_scalar_bytes(text, i);
    ++count;
  }
  return count;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte gives each bad byte its own U+FFFD, so a truncated E2 82 at the end
      // yields two.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

namespace {

// Decodes `units` into `out`; an unpaired surrogate becomes U+FFFD or ends the
// decode with false.
bool utf16_decode(std::u16string_view units, bool replace_unpaired, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
      // extra increment skips the low half.
      utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // Stops with the units before the surrogate already written to `out`; the strict caller
      // discards them.
      if (!replace_unpaired) return false;
      utf8_append(out, 0xFFFD);
    } else {
      utf8_append(out, u);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
  std::string out;
  if (!utf16_decode(units, false, out)) return std::nullopt;
  return out;
}

std::string utf8_from_utf16_lossy(std::u16string_view units) {
  std::string out;
  utf16_decode(units, true, out);
  return out;
}

}  // namespace morva
