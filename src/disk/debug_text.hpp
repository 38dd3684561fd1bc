// The renderings that error texts use to show values: a string quoted with
// escapes, an optional value as Some(...) or None, and an error with its kind
// and OS code. One definition serves every message that shows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva::disk {

// "text" with backslash, quotation mark, tab, line feed, carriage return and
// NUL escaped, other control characters as \u{hex}; invalid UTF-8 bytes show
// as U+FFFD.
std::string debug_quote(std::string_view text);
// Some("text") or None.
std::string debug_optional(const std::optional<std::string>& text);
// Some(5) or None.
std::string debug_optional(std::optional<int> value);
// "<message> (kind <KindName>, OS code Some(5))".
std::string error_with_kind_text(const Error& error);

}  // namespace morva::disk
