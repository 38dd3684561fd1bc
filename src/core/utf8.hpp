// UTF-8 text: the one decoder, validator, scalar splitter and encoder that
// every layer uses.
//
// Well-formed means strict UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequences. The splitter walks text by Unicode
// scalar values; a byte that does not start a well-formed sequence counts as
// one value of its own, so a cut always ends on a character boundary of
// well-formed text and ill-formed text is still walked byte by byte.
//
// Not here: UTF-16 conversions (the readers of on-disk names do those) and any
// normalisation or case folding beyond ASCII (core/ascii.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

// The length (1 to 4) of the well-formed sequence that starts at byte `at`, or
// 0 when none does (`at` must be inside `text`).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The scalar value of the well-formed sequence at `at`, moving `at` past it;
// nothing (and `at` unchanged) when the bytes there are not one.
std::optional<char32_t> utf8_decode_at(std::string_view text, std::size_t& at);

// True when the whole of `text` is well-formed.
bool utf8_is_valid(std::string_view text);

// The bytes of the next scalar of the splitter at `at`: a well-formed sequence,
// or one byte when none starts there.
std::size_t utf8_scalar_bytes(std::string_view text, std::size_t at);

// The first `max_scalars` values of the splitter.
std::string_view utf8_prefix(std::string_view text, std::size_t max_scalars);

// The number of values of the splitter.
std::size_t utf8_length(std::string_view text);

// `bytes` with every byte that does not start a well-formed sequence replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 bytes of one scalar value (at most U+10FFFF, not a surrogate).
void utf8_append(std::string& out, char32_t scalar);

// UTF-16 code units as UTF-8. The strict form refuses an unpaired surrogate
// (nullopt); the lossy form writes U+FFFD for it.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);
std::string utf8_from_utf16_lossy(std::u16string_view units);

}  // namespace morva
