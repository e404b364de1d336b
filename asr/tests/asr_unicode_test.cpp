// Lenient decoding and whole-text lower-casing.
#include "asr_unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ombrit::asr {
namespace {

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string repl(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += FFFD;
  return s;
}

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalIllFormedSubpart) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"ol\xC3\xA1 \xE3\x81\x94 \xF0\x9F\x8E\xB5", "ol\xC3\xA1 \xE3\x81\x94 \xF0\x9F\x8E\xB5"},
      // The example of Unicode's chapter 3 (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + repl(3) + "b" + repl(1) + "c" + repl(2) + "d"},
      {"\xC0\xAF", repl(2)},                  // overlong: neither byte starts a valid sequence
      {"\xED\xA0\x80", repl(3)},              // a surrogate
      {"\xF4\x90\x80\x80", repl(4)},          // beyond U+10FFFF
      {"\xF5", repl(1)},
      {"ab\xE2\x82", "ab" + repl(1)},         // truncated at the end: one subpart
      {"\xF0\x9F\x8E", repl(1)},
      {"\xEF\xBF\xBD", repl(1)},              // a real U+FFFD stays one
      {"x\xFFy", "x" + repl(1) + "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << "input bytes: " << testing::PrintToString(c.input);
  }
}

TEST(LowerCaseText, FullMappingWithFinalSigmaAndNoLanguageRules) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"ΣΟΦΟΣ", "σοφος"},              // word-final capital sigma gives U+03C2
      {"ΣΟΦΟΣ ΣΟΦΟΣ.", "σοφος σοφος."},
      {"Σ", "σ"},                      // alone it is not word-final
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 gives i + U+0307, no Turkish rule
      {"I", "i"},
      {"THAN\xE2\x84\xAAS", "thanks"}, // KELVIN SIGN lower-cases to k
      {"Olá MUNDO", "olá mundo"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_text(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace ombrit::asr
