// Tests for parse_json: values, number kinds, and the exact failure texts
// (message, line and byte column) that hosts receive.
#include "ombrit/sidecar/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrit {
namespace {

// Turns a parse into one comparable string: the error's display text, or "<parsed>" so that an
// unexpected success shows as a mismatch instead of a crash.
std::string failure_of(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return "<parsed>";
  return parsed.error().display();
}

struct FailureCase {
  std::string input;
  std::string display;
};

// Runs every case even after a failure, tagging each with its input.
void expect_failures(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(c.input), c.display) << "input: " << c.input;
  }
}

// Columns are 1-based byte positions of the offending byte, and at end of input the count of bytes
// read: "" gives 0 and "   " gives 3. In `{"cmd":"ping"} x` the object takes 14 bytes, the space
// is 15 and the x is reported at 16; a second value is reported at its first byte, 15.
TEST(JsonReaderTest, FramingFailuresReportTheHostVisibleColumn) {
  expect_failures({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\u00a0{}", "expected value at line 1 column 1"},  // no-break space before the value
      {"\ufeff{}", "expected value at line 1 column 1"},  // byte-order mark before the value
      {"{\"cmd\":\"ping\"} x", "trailing characters at line 1 column 16"},
      {"{\"cmd\":\"ping\"}{}", "trailing characters at line 1 column 15"},  // a second value
      {"1 2", "trailing characters at line 1 column 3"},
      {"truex", "trailing characters at line 1 column 5"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
  });
}

// An EOF error names the innermost open container, and its column is the last byte read: `{"a"`
// waits for its colon at column 4. "nul" and "fals" run out and report EOF, while "nux" fails at
// the x, column 3; "{,}" is rejected as a key at column 2.
TEST(JsonReaderTest, StructureFailuresUseTheRightMessageAndPosition) {
  expect_failures({
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"nux", "expected ident at line 1 column 3"},
  });
}

TEST(JsonReaderTest, StringFailuresUseTheRightMessageAndPosition) {
  expect_failures({
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\x1f" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"é\\q\"", "invalid escape at line 1 column 5"},  // columns count bytes
      // Surrogate escapes.
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
  });
}

// A number cut off after "-", ".", "e" or "e+" is an EOF error, while a wrong byte there is
// "invalid number" at that byte; "01" fails at the digit after the leading zero. Out-of-range
// numbers are reported at their last digit: 5 in "1e400", 6 in "[1e400]". In 1e999999999999 the
// exponent digits start at column 3, and the tenth, at 12, makes 9999999999, which no longer fits
// in 32 bits.
TEST(JsonReaderTest, NumberFailuresUseTheRightMessageAndPosition) {
  expect_failures({
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      // An exponent beyond 32 bits fails at the digit that overflows it.
      {"1e999999999999", "number out of range at line 1 column 12"},
      // The power-of-ten product overflows although the nearest double is finite.
      {"1.7976931348623158e308", "number out of range at line 1 column 22"},
      // A fraction point without digits, also after an integer of 20+ digits.
      {"99999999999999999999.", "EOF while parsing a value at line 1 column 21"},
      {"99999999999999999999.e5", "invalid number at line 1 column 22"},
  });
}

TEST(JsonReaderTest, LinesAreCountedAtLineFeeds) {
  expect_failures({
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n\"a\":1\n\n x", "expected `,` or `}` at line 4 column 2"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  });
}

// Every cut of a valid document must fail as truncation, not as a syntax error, at column n, the
// number of bytes read. The document holds each value kind, escapes including a surrogate pair,
// and a signed exponent, so the cuts land inside every token form.
TEST(JsonReaderTest, EveryStrictPrefixFailsAtItsEnd) {
  const std::string doc =
      R"({"a":[1,-2.5e+3,"x\u00e9\ud83d\ude00\n",true,false,null,{}],"b":0})";
  ASSERT_TRUE(parse_json(doc).has_value());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto parsed = parse_json(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(parsed.has_value()) << "prefix length " << n;
    EXPECT_TRUE(parsed.error().message.starts_with("EOF while parsing")) << parsed.error().display();
    EXPECT_EQ(parsed.error().line, 1u);
    EXPECT_EQ(parsed.error().column, n) << parsed.error().display();
  }
}

TEST(JsonReaderTest, NestingStopsAtTheRecursionLimit) {
  const auto nested = [](int depth, std::string_view open, std::string_view inner,
                         std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 127 nested containers of either kind parse; the 128th opening fails at its own byte, column
  // 128 for brackets.
  EXPECT_TRUE(parse_json(nested(127, "[", "", "]")).has_value());
  EXPECT_TRUE(parse_json(nested(127, "{\"a\":", "1", "}")).has_value());
  EXPECT_EQ(failure_of(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure_of(nested(128, "[", "", "]")), "recursion limit exceeded at line 1 column 128");
  // With `{"a":` taking 5 bytes, the 128th brace sits at 127 × 5 + 1 = 636.
  EXPECT_EQ(failure_of(nested(128, "{\"a\":", "1", "}")),
            "recursion limit exceeded at line 1 column 636");
  // Depth is released when a container closes.
  EXPECT_TRUE(parse_json("[" + nested(126, "[", "", "]") + "," + nested(126, "[", "", "]") + "]")
                  .has_value());
}

// Non-negative integers come back as uint64 and negative ones as int64, each up to the limit of
// its type; one past either limit becomes a double, as the next test shows.
TEST(JsonReaderTest, IntegersKeepTheirKind) {
  const std::uint64_t u64_max = UINT64_MAX;
  const std::int64_t i64_min = INT64_MIN;
  struct Case {
    const char* input;
    JsonValue expected;
  } cases[] = {
      {"0", JsonValue(std::uint64_t{0})},
      {"18446744073709551615", JsonValue(u64_max)},
      {"-1", JsonValue(std::int64_t{-1})},
      {"-9223372036854775808", JsonValue(i64_min)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(*parsed, c.expected) << c.input;
  }
}

// "-0" is kept as a double so its sign survives. 0e999999999999 and 1e-999999999999 give zero: a
// huge exponent fails only when the value overflows, and underflow goes to 0 rather than to an
// error.
TEST(JsonReaderTest, OtherNumbersAreDoubles) {
  // Bit patterns, so that -0.0 and off-by-one-ulp results are told apart.
  struct Case {
    const char* input;
    std::uint64_t bits;
  } cases[] = {
      {"18446744073709551616", 0x43f0000000000000},  // 2^64
      {"-9223372036854775809", 0xc3e0000000000000},  // -2^63
      {"-0", 0x8000000000000000},
      {"-0.0e5", 0x8000000000000000},
      {"1.0", 0x3ff0000000000000},
      {"1e3", 0x408f400000000000},
      {"1E+2", 0x4059000000000000},
      {"12.5e-1", 0x3ff4000000000000},
      {"0.1", 0x3fb999999999999a},
      {"1e308", 0x7fe1ccf385ebc8a0},
      {"1.7976931348623157e308", 0x7fefffffffffffff},
      {"2.5e-320", 0x00000000000013c4},
      {"1e-400", 0},
      {"0e999999999999", 0},
      {"1e-999999999999", 0},
      // Significand times a power of ten in double arithmetic, with digits past
      // 64 bits dropped: one ulp off the nearest double in these cases.
      {"9e91", 0x5306174692711321},
      {"1e-91", 0x2d0a12f5a0f4e3e4},
      {"123456789012345678901234567890", 0x45f8ee90ff6c373e},
      // 20+ integer digits with a fraction are still a number.
      {"18446744073709551616.1", 0x43f0000000000000},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().display();
    // A null here means the input did not come back as a double.
    const double* d = parsed->as_double();
    ASSERT_NE(d, nullptr) << c.input;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), c.bits) << c.input << " gave " << *d;
  }
}

TEST(JsonReaderTest, StringsDecodeEscapesAndKeepRawUtf8) {
  struct Case {
    const char* input;
    std::string expected;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"olá 😀\x7f\"", "olá 😀\x7f"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    ASSERT_NE(parsed->as_string(), nullptr) << c.input;
    EXPECT_EQ(*parsed->as_string(), c.expected) << c.input;
  }
}

// Keys iterate in byte order: "Z" (0x5A) before the lowercase keys and "é" (first byte 0xC3) last;
// the second "bytes" replaces the first's 5 with 0.
TEST(JsonReaderTest, ObjectsSortKeysByBytesAndKeepTheLastDuplicate) {
  auto parsed = parse_json(R"( {"ok":true, "b":[], "Z":null, "bytes":5, "é":{}, "bytes":0} )");
  ASSERT_TRUE(parsed.has_value());
  const JsonObject* o = parsed->as_object();
  ASSERT_NE(o, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "b", "bytes", "ok", "é"}));
  EXPECT_EQ(*parsed->find("bytes"), JsonValue(std::uint64_t{0}));
  EXPECT_EQ(*parsed->find("b"), JsonValue(JsonArray{}));
}

// Any value kind may stand alone, and space, tab, CR and LF around it are skipped.
TEST(JsonReaderTest, AnyKindIsAcceptedAtTopLevelWithSurroundingWhitespace) {
  struct Case {
    const char* input;
    JsonValue expected;
  } cases[] = {
      {" \t\r\nnull\n", JsonValue(nullptr)},
      {"true", JsonValue(true)},
      {"false", JsonValue(false)},
      {"\"s\"", JsonValue("s")},
      {"[1,\"a\",[]]", JsonValue(JsonArray{JsonValue(std::uint64_t{1}), JsonValue("a"),
                                          JsonValue(JsonArray{})})},
      {"{}", JsonValue(JsonObject{})},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(*parsed, c.expected) << c.input;
  }
}

}  // namespace
}  // namespace ombrit
