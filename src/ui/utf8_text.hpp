// Cutting UTF-8 text by Unicode scalar values, never inside a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva::ui {

// The first `max_scalars` Unicode scalar values of `text`. Bytes that do not
// start a valid sequence count as one value each, so the cut always ends on a
// character boundary of well-formed text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_scalars);

// Number of scalar values, counted the same way as utf8_prefix.
std::size_t utf8_length(std::string_view text);

// True when `text` is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// The text of a message box: the first 1,200 scalar values, followed by "…"
// when the text was longer.
std::string message_box_text_cut(std::string_view text);

}  // namespace morva::ui
