// Case-insensitive comparison of ASCII names, as Windows compares driver,
// service and bus names. Other bytes compare exactly.
#pragma once

#include <cstddef>
#include <string_view>

namespace morva {

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace morva
