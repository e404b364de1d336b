// The escaped form of unknown command names.
#include "ombrit/sidecar/debug_form.h"

#include <gtest/gtest.h>

namespace ombrit {
namespace {

// An absent name prints as None, with no quotes.
TEST(DebugForm, AbsentName) { EXPECT_EQ(debug_form(std::nullopt), "None"); }

TEST(DebugForm, EscapesEachKindOfCharacter) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Some(\"\")"},
      {"PING", "Some(\"PING\")"},
      {"ping ", "Some(\"ping \")"},
      {"a\tb\nc\rd", "Some(\"a\\tb\\nc\\rd\")"},
      {std::string("x\0y", 3), "Some(\"x\\0y\")"},
      {"q\"b\\", "Some(\"q\\\"b\\\\\")"},
      {"\x07\x1b\x7f", "Some(\"\\u{7}\\u{1b}\\u{7f}\")"},
      {"\xC2\x85\xC2\x9F", "Some(\"\\u{85}\\u{9f}\")"},               // C1 controls
      {"a\xC2\xA0" "b\xE3\x80\x80", "Some(\"a\\u{a0}b\\u{3000}\")"},  // white space
      {"e\xCC\x81", "Some(\"e\\u{301}\")"},                           // combining acute
      {"\xE2\x80\x8B\xEF\xBB\xBF", "Some(\"\\u{200b}\\u{feff}\")"},   // invisible, format
      {"\xE1\x85\x9F", "Some(\"\\u{115f}\")"},                        // default ignorable
      {"\xEF\xBE\x9E", "Some(\"\xEF\xBE\x9E\")"},                     // U+FF9E stays
      {"\xEE\x80\x80\xF3\xB0\x80\x80", "Some(\"\\u{e000}\\u{f0000}\")"},  // private use
      {"\xF0\xB0\x80\x80x\xCD\xB8", "Some(\"\xF0\xB0\x80\x80x\\u{378}\")"},  // U+30000 assigned; U+0378 not
      {"traduçã'o 中文", "Some(\"traduçã'o 中文\")"},
      {"\xF0\x9F\x98\x80", "Some(\"\xF0\x9F\x98\x80\")"},
  };
  // Streams the name so that a failure shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(debug_form(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace ombrit
