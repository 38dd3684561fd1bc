// labels: unit
#include "core/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

using nlohmann::json;

// Pins down a JSON reader that is stricter than the library beneath it: text passes a size limit,
// then syntax, depth and duplicate-key rules, and the parsed value is then read by typed integer
// readers or checked for unknown members. Failures are compared by their exact message, since most
// of them share one error kind. Limits are tested with values on either side of them, and default
// limits apply where none are passed.
TEST(StrictJson, RefusesBadTextWithItsOwnMessage) {
  // Byte positions count from 1 and name the offending byte: in {"a":1} x the closing brace is
  // byte 7, the space 8 and the x 9. Empty text therefore fails at byte 1. The last row opens 65
  // arrays, one more than the default limit allows.
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {R"({"a":1,"a":2})", "JSON object has a duplicate key"},
      {R"({"a":{"b":[{"c":1,"d":2,"c":3}]}})", "JSON object has a duplicate key"},
      {R"([{"x":1},{"x":1,"y":{},"y":[]}])", "JSON object has a duplicate key"},
      {R"({"a":1} x)", "JSON syntax error at byte 9"},
      {R"({"a":1}{})", "JSON syntax error at byte 8"},
      {R"({"a":1,})", "JSON syntax error at byte 8"},
      {"", "JSON syntax error at byte 1"},
      {"\"\xff\"", "JSON syntax error at byte 2"},
      {R"({"a":1 /* c */})", "JSON syntax error at byte 8"},
      {std::string(65, '[') + std::string(65, ']'), "JSON nesting exceeds the depth limit"},
  };
  for (const auto& row : rows) {
    auto r = strict_json_parse(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << row.text;
    EXPECT_EQ(r.error().message(), row.message) << row.text;
  }
}

TEST(StrictJson, AcceptsEqualKeysInDifferentObjectsAndTheDepthLimitItself) {
  // The key "a" appears four times but never twice in the same object, so the duplicate check has
  // to keep a separate set of keys for each object.
  auto r = strict_json_parse(R"({"a":{"a":1},"b":[{"a":2},{"a":3}],"c":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["b"][1]["a"], 3);
  EXPECT_TRUE((*r)["c"].is_null());

  // 64 levels is the default limit itself and still passes.
  auto deep = strict_json_parse(std::string(64, '[') + std::string(64, ']'));
  EXPECT_TRUE(deep) << deep.error().message();

  // A bare value is a complete document, and surrounding spaces are allowed.
  auto scalar = strict_json_parse(" 42 ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, 42);
}

TEST(StrictJson, SizeIsBoundedBeforeParsing) {
  // The first text has 7 bytes and fits within 8; the second has 9 and is refused although its
  // syntax is fine.
  StrictJsonLimits limits{.max_bytes = 8, .max_depth = 4};
  EXPECT_TRUE(strict_json_parse("[1,2,3]", limits));
  auto r = strict_json_parse("[1,2,3,4]", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JSON text exceeds the size limit");
  // At 10 bytes this is well under the size limit, so the fifth bracket against a depth of 4 is
  // what refuses it.
  auto d = strict_json_parse("[[[[[]]]]]", StrictJsonLimits{.max_bytes = 64, .max_depth = 4});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "JSON nesting exceeds the depth limit");
}

TEST(StrictJson, IntegerReadersTakeOnlyExactIntegersInRange) {
  // The two refusals are kept apart: NotInt is about how the number is written or stored, Range
  // about whether an integer fits the target. So 1.0 is NotInt for all readers, while -1 is Range
  // for the unsigned ones.
  enum Want { Ok, NotInt, Range };
  struct Row {
    const char* text;
    Want u64, i64, u32;
  } rows[] = {
      {"0", Ok, Ok, Ok},
      {"-0", Ok, Ok, Ok},
      {"4294967295", Ok, Ok, Ok},
      {"4294967296", Ok, Ok, Range},
      {"9223372036854775807", Ok, Ok, Range},
      {"9223372036854775808", Ok, Range, Range},
      {"18446744073709551615", Ok, Range, Range},
      {"18446744073709551616", NotInt, NotInt, NotInt},  // nlohmann stores it as a float
      {"-1", Range, Ok, Range},
      {"-9223372036854775808", Range, Ok, Range},
      {"1.0", NotInt, NotInt, NotInt},
      {"1e3", NotInt, NotInt, NotInt},
      {"\"5\"", NotInt, NotInt, NotInt},
      {"true", NotInt, NotInt, NotInt},
      {"null", NotInt, NotInt, NotInt},
  };
  auto check = [](const auto& r, Want want, const char* text) {
    if (want == Ok) {
      EXPECT_TRUE(r) << text;
      return;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    // The name passed to the reader, here "size", becomes the start of the message.
    EXPECT_EQ(r.error().message(), want == NotInt ? "size must be an integer" : "size is out of range")
        << text;
  };
  for (const auto& row : rows) {
    auto v = strict_json_parse(row.text);
    // Every row must parse, so that a later refusal comes from the reader and not from the parser.
    ASSERT_TRUE(v) << row.text;
    check(json_u64(*v, "size"), row.u64, row.text);
    check(json_i64(*v, "size"), row.i64, row.text);
    check(json_u32(*v, "size"), row.u32, row.text);
  }
  EXPECT_EQ(*json_u64(json(18446744073709551615ull), "n"), 18446744073709551615ull);
  EXPECT_EQ(*json_i64(*strict_json_parse("-9223372036854775808"), "n"), INT64_MIN);
  // A value built from a C++ int is stored by nlohmann as signed, whereas a parsed 7 is stored as
  // unsigned; the reader must accept both.
  EXPECT_EQ(*json_u32(json(7), "n"), 7u);
}

TEST(StrictJson, UnknownMembersAreRefused) {
  json obj = *strict_json_parse(R"({"host":"a","port":22})");
  // The list names what is allowed, not what is required: "user" is absent and the object still
  // passes.
  EXPECT_TRUE(json_reject_unknown_members(obj, "job", {"host", "port", "user"}));
  auto r = json_reject_unknown_members(obj, "job", {"host"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job has an unknown member");
  // An empty array has no members to object to, so it takes a type check to refuse it.
  auto arr = json_reject_unknown_members(json::array(), "job", {});
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(), "job must be a JSON object");
}

}  // namespace
}  // namespace morva
