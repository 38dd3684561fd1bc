/*
 * Scans the bytes for forbidden characters, then reduces the name to an upper-case stem for
 * windows_reserved_stem to judge.
 */
#include "browse/windows_names.hpp"

#include <string>

#include "core/windows_path.hpp"

namespace morva::browse {

bool windows_name_is_unsafe(std::string_view name) {
  for (const char c : name) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == '?' || c == '*') return true;
  }
  std::string stem(name.substr(0, std::min(name.find('.'), name.size())));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return windows_reserved_stem(stem);
}

}  // namespace morva::browse
