// Tests for append_json: compact form, key order, string escapes, number forms.
#include "ombrit/sidecar/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ombrit/sidecar/json_reader.h"

namespace ombrit {
namespace {

// Starts from an empty string so the result is exactly what append_json adds.
std::string to_json(const JsonValue& v) {
  std::string out;
  append_json(out, v);
  return out;
}

TEST(JsonWriterTest, StringsEscapeOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x1b", R"("\u001b")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},                  // solidus and delete unchanged
      {"é 😀 \u3000", "\"é 😀 \u3000\""},           // non-ASCII as raw UTF-8
      {"x\ty\"z", R"("x\ty\"z")"},                 // escapes between plain runs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(JsonValue(c.text)), c.written) << "text: " << c.text;
  }
}

// Insertion order is ignored: keys are written by byte value, so "Z" precedes "a" and "é" comes
// last, and a key is escaped like any string, as "k\n" shows.
TEST(JsonWriterTest, ObjectsAreWrittenInAscendingByteOrderOfKeys) {
  JsonObject o;
  o.insert_or_assign("ok", true);
  o.insert_or_assign("erro", "falhou");
  o.insert_or_assign("a", 1);
  o.insert_or_assign("Z", 2);
  o.insert_or_assign("é", nullptr);
  o.insert_or_assign("k\n", JsonObject{});
  EXPECT_EQ(to_json(JsonValue(std::move(o))),
            R"({"Z":2,"a":1,"erro":"falhou","k\n":{},"ok":true,"é":null})");
}

TEST(JsonWriterTest, ContainersAreCompact) {
  EXPECT_EQ(to_json(JsonValue(JsonObject{})), "{}");
  EXPECT_EQ(to_json(JsonValue(JsonArray{})), "[]");
  EXPECT_EQ(to_json(JsonValue(JsonArray{JsonValue(nullptr), JsonValue(false), JsonValue(JsonArray{}),
                                        JsonValue::object({{"b", JsonArray{JsonValue(1)}}})})),
            R"([null,false,[],{"b":[1]}])");
}

// -42 is passed as an int and is still written with no fraction.
TEST(JsonWriterTest, IntegersAreDecimal) {
  EXPECT_EQ(to_json(JsonValue(std::uint64_t{0})), "0");
  EXPECT_EQ(to_json(JsonValue(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_json(JsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_json(JsonValue(-42)), "-42");
}

// Whole doubles keep ".0" so they read back as doubles, not integers. Fixed notation holds up to
// 1e15 and down to 1.234e-5; 1e16 and above, and 1.5e-7, use an exponent with no "+" and no
// padding. 1234567890123456.7 prints as ...6.8 because that is the shortest text mapping back to
// the same double. Non-finite values have no JSON form and are written as null.
TEST(JsonWriterTest, DoublesUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* written;
  } cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {12340000000.0, "12340000000.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1.234e-5, "0.00001234"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(JsonValue(c.value)), c.written) << "value: " << c.value;
  }
}

// The writer appends and leaves what the string already held.
TEST(JsonWriterTest, AppendsToExistingText) {
  std::string out = "x";
  append_json(out, JsonValue::object({{"ok", true}}));
  EXPECT_EQ(out, R"(x{"ok":true})");
}

// Integers read back as integers are written without ".0", 2.5 stays a double and -0.0 keeps its
// sign, so the text is reproduced byte for byte and parses to an equal value.
TEST(JsonWriterTest, ReaderOutputWritesBackToTheSameValue) {
  const char* text = R"({"a":[1,-2,2.5,"\u0001é\"",true,null,{}],"b":{"c":-0.0}})";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  const std::string written = to_json(*parsed);
  EXPECT_EQ(written, R"({"a":[1,-2,2.5,"\u0001é\"",true,null,{}],"b":{"c":-0.0}})");
  auto reparsed = parse_json(written);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, *parsed);
}

}  // namespace
}  // namespace ombrit
