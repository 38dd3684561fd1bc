// Cutting UTF-8 text by Unicode scalar values, never inside a character: the
// window's names for core's splitter, and the message-box cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace morva::ui {

// The first `max_scalars` Unicode scalar values of `text`, and their count.
// Bytes that do not start a valid sequence count as one value each, so the
// cut always ends on a character boundary of well-formed text.
using ::morva::utf8_length;
using ::morva::utf8_prefix;

// True when `text` is well-formed UTF-8.
inline bool utf8_valid(std::string_view text) { return utf8_is_valid(text); }

// The text of a message box: the first 1,200 scalar values, followed by "…"
// when the text was longer.
std::string message_box_text_cut(std::string_view text);

}  // namespace morva::ui
