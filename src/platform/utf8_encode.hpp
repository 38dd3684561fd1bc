// UTF-8 encoding of single code points, for the text conversions that
// decode, change and re-encode code points.
#pragma once

#include <string>

#include "core/utf8.hpp"

namespace morva::platform {

// Appends the UTF-8 bytes of one code point (at most U+10FFFF, not a surrogate).
inline void append_utf8(std::string& out, char32_t cp) { utf8_append(out, cp); }

}  // namespace morva::platform
