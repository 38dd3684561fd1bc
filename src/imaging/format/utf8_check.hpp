// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequences.
#pragma once

#include <string_view>

namespace morva {

bool utf8_is_valid(std::string_view text);

}  // namespace morva
