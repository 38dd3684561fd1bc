/*
 * Steps through UTF-8 with one shared decoder that returns a sequence's byte length, or 0 for
 * malformed bytes. Cutting and counting take a 0 as a single one-byte value, so their numbers
 * agree, while the validity check stops there.
 */
#include "ui/utf8_text.hpp"

namespace morva::ui {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there
// are not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // `i` must be below the size; the callers' loops ensure it.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  // These limits apply to the second byte only. The lead bytes that narrow them do so to rule out
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end is malformed: a final E2 80 counts as two values.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return n;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max_scalars) {
    const std::size_t n = sequence_length(text, i);
    // Without the step of 1 a malformed byte would loop forever.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return text.substr(0, i);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    const std::size_t n = sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string message_box_text_cut(std::string_view text) {
  constexpr std::size_t kMax = 1200;
  const std::string_view head = utf8_prefix(text, kMax);
  std::string out(head);
  // Compares bytes, so a text of exactly 1,200 values gets no ellipsis.
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

}  // namespace morva::ui
