// ASCII case, as file-name suffixes, driver and bus names and hexadecimal
// digits are compared: only A-Z and a-z are folded, every other byte (UTF-8
// included) stays as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace morva
