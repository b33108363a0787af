/*
 * Checks the JSON text helpers: the escaping and the two layouts of WriteJson, the number forms of
 * NumberText, and how ParseJson handles trailing text, a leading byte order mark and invalid
 * UTF-8. Compact output serves as a stable way to compare values, both through WriteJson and
 * through boost::json::serialize of parsed results.
 */
#include "config/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace config {
namespace {

std::string compact(const boost::json::value& value) {
  return WriteJson(value, JsonStyle::kCompact);
}

TEST(JsonText, EscapesMarkupControlAndSeparatorCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nfeed\rtab\tbell\x07", R"("line\nfeed\rtab\tbell\u0007")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ü€😀", "\"ü€😀\""},
      {"bad\xFFutf8\xC0\x80", R"("bad\ufffdutf8\ufffd\ufffd")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compact(boost::json::string(c.in)), c.out) << c.in;
}

// Doubles print in the shortest form that reads back to the same value, so 12.0 gives 12. Plain
// decimals run from 0.000001 up to below 1e21, and values beyond that use an exponent.
// 123456789012345678.0 is stored as the nearest double, 123456789012345680.
TEST(JsonText, NumbersReadBackTheSame) {
  struct Case {
    boost::json::value in;
    std::string out;
  };
  const Case cases[] = {
      {12, "12"},
      {-33, "-33"},
      {18446744073709551615ull, "18446744073709551615"},
      {12.9, "12.9"},
      {12.0, "12"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NumberText(c.in), c.out);
}

// The indented layout uses one tab per level and a newline per element, but an empty array or
// object stays on one line.
TEST(JsonText, IndentedLayoutKeepsEmptyContainersShort) {
  const auto value = boost::json::parse(R"({"a": [], "b": {}, "c": [1, {"d": null}]})");
  EXPECT_EQ(WriteJson(value, JsonStyle::kIndented),
            "{\n\t\"a\": [],\n\t\"b\": {},\n\t\"c\": [\n\t\t1,\n\t\t{\n\t\t\t\"d\": null\n\t\t}\n"
            "\t]\n}");
  EXPECT_EQ(compact(value), R"({"a":[],"b":{},"c":[1,{"d":null}]})");
}

TEST(JsonText, ParseErrorsNameTheOffset) {
  EXPECT_TRUE(ParseJson(" {\"a\": 1} \n"));
  auto trailing = ParseJson("{} x");
  ASSERT_FALSE(trailing);
  // Offset 3 is the position of x in "{} x", the first byte after the complete value.
  EXPECT_THAT(trailing.error().message(), ::testing::StartsWith("invalid JSON at offset 3"));
  EXPECT_FALSE(ParseJson(""));
  EXPECT_FALSE(ParseJson("{\"a\": }"));
}

TEST(JsonText, ReadingSkipsAByteOrderMarkAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;  // compact form of what was read
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"a\": 1}", R"({"a":1})"},
      {"\xEF\xBB\xBF \"x\"", R"("x")"},
      {"{\"name\": \"Caf\xE9\"}", "{\"name\":\"Caf\xEF\xBF\xBD\"}"},
      {"{\"n\xE4me\": \"\xC0\x80\"}", "{\"n\xEF\xBF\xBDme\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"[\"cut\xE2\x82\"]", "[\"cut\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"[\"\xED\xA0\x80\", \"\xF4\x90\x80\x80\"]",  // a surrogate; above U+10FFFF
       "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.in);
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().message();
    EXPECT_EQ(boost::json::serialize(*parsed), c.out) << c.in;
  }
  // Only a leading mark is skipped.
  EXPECT_FALSE(ParseJson("{} \xEF\xBB\xBF"));
  EXPECT_FALSE(ParseJson("\xEF\xBB\xBF\xEF\xBB\xBF{}"));
}

// Offsets count the bytes of the input, not of the replaced text. In the second case each invalid
// byte grows to three bytes of replacement, yet x is still reported at 7, its place in the input.
// In the third case a bad byte outside a string fails at its own offset, 6.
TEST(JsonText, ErrorOffsetsCountTheBytesAsGiven) {
  struct Case {
    std::string in;
    std::size_t offset;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{} x", 6},
      {"[\"\xE9\xE9\"] x", 7},
      {"[\"\xE9\", \xE9]", 6},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_THAT(parsed.error().message(),
                ::testing::StartsWith("invalid JSON at offset " + std::to_string(c.offset)))
        << c.in;
  }
}

}  // namespace
}  // namespace config
