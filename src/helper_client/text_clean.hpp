// Text from the helper shown in error messages: bytes decoded as UTF-8 with
// every ill-formed sequence replaced by U+FFFD (each maximal ill-formed
// subpart once), and the cleaning of a helper's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morva::ssh {

std::string utf8_lossy(std::span<const uint8_t> bytes);
inline std::string utf8_lossy(std::string_view text) {
  return utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Every character U+0000-U+001F and U+007F-U+009F becomes a space, and only the
// first `max_chars` characters are kept. `text` is well-formed UTF-8.
std::string helper_error_text_clean(std::string_view text, size_t max_chars);

}  // namespace morva::ssh
