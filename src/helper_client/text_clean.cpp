#include "helper_client/text_clean.hpp"

namespace morva::ssh {
namespace {

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// The length of the well-formed sequence at `i`, or the length of its maximal
// ill-formed subpart negated (at least 1).
long sequence_at(std::span<const uint8_t> s, size_t i) {
  uint8_t b = s[i];
  if (b < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
  } else if (b == 0xe0) {
    need = 2, lo = 0xa0;
  } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
    need = 2;
  } else if (b == 0xed) {
    need = 2, hi = 0x9f;
  } else if (b == 0xf0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xf1 && b <= 0xf3) {
    need = 3;
  } else if (b == 0xf4) {
    need = 3, hi = 0x8f;
  } else {
    return -1;
  }
  size_t got = 1;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -static_cast<long>(got);
    uint8_t c = s[i + k];
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
    if (!ok) return -static_cast<long>(got);
    ++got;
  }
  return static_cast<long>(got);
}

}  // namespace

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    } else {
      append_replacement(out);
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string helper_error_text_clean(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < text.size() && chars < max_chars) {
    auto b = static_cast<uint8_t>(text[i]);
    size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    uint32_t cp = b;
    if (len == 2) cp = ((b & 0x1fu) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3fu);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
    ++chars;
  }
  return out;
}

}  // namespace morva::ssh
