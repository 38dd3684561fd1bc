// labels: unit
// The one UTF-8 decoder, splitter and encoder: a table of well-formed and
// ill-formed sequences at every boundary of the format, checked against the
// scalar values they stand for.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva {
namespace {

// Runs one table of byte sequences through length lookup, validation, decoding, encoding and lossy
// conversion, so that these functions must agree with each other on every row. An empty scalar
// list marks a row as ill-formed from its first byte, and the checks derive the expected validity
// from that. A second test covers text that mixes good and bad bytes, where each bad byte counts
// as one value of its own.
struct Case {
  const char* what;
  std::string bytes;
  std::vector<char32_t> scalars;  // empty: ill-formed at byte 0
  std::size_t first_length;       // 0 when ill-formed
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The NUL row needs an explicit length, because a string made from a plain literal
// would stop at the zero byte and be empty.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ASCII", "A", {U'A'}, 1},
      {"NUL", std::string(1, '\0'), {0}, 1},
      {"two bytes, lowest", "\xC2\x80", {0x80}, 2},
      {"two bytes, highest", "\xDF\xBF", {0x7FF}, 2},
      {"overlong two bytes", "\xC1\xBF", {}, 0},
      {"three bytes, lowest", "\xE0\xA0\x80", {0x800}, 3},
      {"overlong three bytes", "\xE0\x9F\xBF", {}, 0},
      {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}, 3},
      {"surrogate", "\xED\xA0\x80", {}, 0},
      {"first after surrogates", "\xEE\x80\x80", {0xE000}, 3},
      {"four bytes, lowest", "\xF0\x90\x80\x80", {0x10000}, 4},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {}, 0},
      {"highest scalar", "\xF4\x8F\xBF\xBF", {0x10FFFF}, 4},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {}, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", {}, 0},
      {"lone continuation", "\x80", {}, 0},
      {"truncated three bytes", "\xE2\x82", {}, 0},
      {"bad continuation", "\xE2\x28\xA1", {}, 0},
      {"mixed", "a\xC3\xB1\xE2\x80\xA6\xF0\x9F\x98\x80", {U'a', 0xF1, 0x2026, 0x1F600}, 1},
  };
  return table;
}

TEST(Utf8, DecodesValidatesAndRoundTripsEveryBoundary) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.first_length);
    EXPECT_EQ(utf8_is_valid(c.bytes), !c.scalars.empty());
    std::size_t at = 0;
    std::vector<char32_t> got;
    // Decoding moves `at` forward on success, which is what ends this loop for well-formed rows.
    while (at < c.bytes.size()) {
      const std::size_t before = at;
      auto scalar = utf8_decode_at(c.bytes, at);
      if (!scalar) {
        // A failed decode must leave the position untouched, so that a caller can decide for
        // itself how far to skip.
        EXPECT_EQ(at, before);
        break;
      }
      got.push_back(*scalar);
    }
    // This holds for ill-formed rows too: they fail at byte 0, so nothing has been collected.
    EXPECT_EQ(got, c.scalars);
    // The remaining checks are round trips, which bad bytes cannot make: lossy conversion would
    // replace them.
    if (c.scalars.empty()) continue;
    std::string encoded;
    for (char32_t s : c.scalars) utf8_append(encoded, s);
    EXPECT_EQ(encoded, c.bytes);
    EXPECT_EQ(utf8_length(c.bytes), c.scalars.size());
    EXPECT_EQ(utf8_lossy(c.bytes), c.bytes);
  }
}

TEST(Utf8, TheSplitterCountsEachIllFormedByteAsOneValue) {
  // "a", a surrogate's three bytes (three values), "ñ", a truncated lead.
  const std::string text = "a\xED\xA0\x80\xC3\xB1\xE2";
  // 1 for the letter, 3 for the surrogate's bytes, 1 for the two-byte character and 1 for the
  // cut-off lead byte.
  EXPECT_EQ(utf8_length(text), 6u);
  EXPECT_EQ(utf8_scalar_bytes(text, 0), 1u);
  EXPECT_EQ(utf8_scalar_bytes(text, 1), 1u);
  // Offset 4 is where the well-formed two-byte character starts, so its bytes stay together.
  EXPECT_EQ(utf8_scalar_bytes(text, 4), 2u);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  // The limit counts values, not bytes: four values are 4 bytes here, but five values are 6
  // because the fifth takes two.
  EXPECT_EQ(utf8_prefix(text, 4), "a\xED\xA0\x80");
  EXPECT_EQ(utf8_prefix(text, 5), "a\xED\xA0\x80\xC3\xB1");
  EXPECT_EQ(utf8_prefix(text, 100), text);
  // Each of the four ill-formed bytes turns into its own U+FFFD, three bytes long, instead of one
  // mark for the whole run.
  EXPECT_EQ(utf8_lossy(text), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xB1\xEF\xBF\xBD");
}

}  // namespace
}  // namespace morva
