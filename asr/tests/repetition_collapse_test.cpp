// Repetition collapse: the scans, the comma rule, white space and the keys.
#include "repetition_collapse.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ombrit::asr {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(collapse_repeats(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(CollapseRepeats, RunsNeedThreeGroupCopiesOrFourSingleWords) {
  expect_cases({
      {"a a a a", "a"},
      {"a a a", "a a a"},
      {"a b a b a b", "a b"},
      {"a b a b", "a b a b"},
      {"a b c a b c a b c", "a b c"},
      {"a b c d a b c d a b c d", "a b c d"},
      {"a b c d a b c d", "a b c d a b c d"},
      {"x y x y x y x y x y z", "x y z"},  // five copies collapse at once; the scan goes on at z
      {"x a a a a", "x a"},
      {"a a a a b b b b", "a b"},
  });
}

TEST(CollapseRepeats, LargerSizesRunFirstAndDroppedWordsStillCompare) {
  expect_cases({
      // size 2 drops words 3-6; size 1 then counts six equal keys from word 1 on.
      {"a a a a a a", "a"},
      // size 3 leaves "a a b": two single-word copies are no run.
      {"a a b a a b a a b", "a a b"},
      // size 2 drops words 3-6; at size 1 only a start word whose flag is set may
      // open a run, so the dropped b at position 6 does not start one with the last three.
      {"a b a b a b b b b", "a b b b b"},
  });
}

TEST(CollapseRepeats, KeysIgnoreCaseAndNonAlphanumericsAndFirstCopyKeepsItsForm) {
  expect_cases({
      {"la la la, la", "la"},
      {"Olá! olá, OLÁ... olá?", "Olá!"},
      {"ΣΟΦΟΣ σοφοσ σοφοσ σοφοσ", "ΣΟΦΟΣ"},
      {"ΣΟΦΟΣ σοφος σοφος σοφος", "ΣΟΦΟΣ σοφος σοφος σοφος"},  // U+03C2 is not U+03C3
      {"e\xCC\x81 e e e", "e\xCC\x81"},                          // U+0301 is not alphanumeric
      {"\xC3\xA9 e e e", "\xC3\xA9 e e e"},                      // precomposed é is its own key
      {"\xC4\xB0stanbul istanbul istanbul istanbul", "\xC4\xB0stanbul istanbul istanbul istanbul"},
      {"... ... ... ...", "... ... ... ..."},                    // empty keys never collapse
      {"♪ ♪ ♪ ♪ ♪", "♪ ♪ ♪ ♪ ♪"},
      {"a - a - a - a -", "a - a - a - a -"},
  });
}

TEST(CollapseRepeats, TrailingCommasGoOnlyWhenSomethingWasDropped) {
  expect_cases({
      {"obrigado, obrigado, obrigado, obrigado,", "obrigado"},
      {"sim, sim, sim,", "sim, sim, sim,"},
      {"sim sim sim sim não,", "sim não"},
      {"a a a a b,,,", "a b"},
      {"a a a a ,", "a "},                                       // the word of commas stays, empty
      {"a a a a b,c,", "a b,c"},
      {"a a a a b\xEF\xBC\x8C", "a b\xEF\xBC\x8C"},              // U+FF0C is no comma here
      {"a a a a b\xD8\x8C", "a b\xD8\x8C"},                      // nor is U+060C
      {"a a a a b!", "a b!"},
      {"fim,", "fim,"},
  });
}

TEST(CollapseRepeats, WordsSplitExactlyAtWhiteSpace) {
  expect_cases({
      {"", ""},
      {" \t\n\xC2\xA0", ""},
      {"a  b\tc\nd", "a b c d"},
      {"  a b  ", "a b"},
      {"a\xC2\xA0" "a\xC2\xA0" "a\xC2\xA0" "a", "a"},                    // U+00A0
      {"a\xE3\x80\x80" "a\xE2\x80\xA8" "a\xC2\x85" "a", "a"},            // U+3000, U+2028, U+0085
      {"a\xE2\x80\x8B" "a", "a\xE2\x80\x8B" "a"},                        // U+200B joins
      {"ab ab ab a\xE2\x80\x8B" "b", "ab"},                              // ...into one word, key "ab"
      {"a\xEF\xBB\xBF" "a a\x1C" "a", "a\xEF\xBB\xBF" "a a\x1C" "a"},     // U+FEFF, U+001C
  });
}

TEST(WordKey, LowerCasedAlphanumericsOnly) {
  const Case cases[] = {
      {"don't", "dont"},
      {"x\xC2\xB2", "x\xC2\xB2"},                  // superscript two is No
      {"\xC2\xBD", "\xC2\xBD"},                    // one half is No
      {"\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2"},    // Arabic-Indic digits are Nd
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},            // ROMAN NUMERAL TWELVE (Nl) lower-cases
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},     // U+0130: i + U+0307, the mark kept
      {"ΣΟΦΟΣ", "σοφοσ"},                          // each sigma taken alone
      {"e\xCC\x81", "e"},
      {"\xCE\xB1\xCD\x85", "\xCE\xB1\xCD\x85"},    // U+0345 is Other_Alphabetic
      {"_a-b_", "ab"},
      {"a\xE2\x80\x8B" "b", "ab"},
      {"中文", "中文"},
      {"...", ""},
      {"♪", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(word_key(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(WordKey, AppendKeyCharsExtendsTheKeyItIsGiven) {
  std::string key = "x";
  append_key_chars("A-b", key);
  EXPECT_EQ(key, "xab");
}

TEST(CollectKeptWords, KeepsFlaggedWordsAsViewsIntoTheText) {
  const std::string text = "um dois tres";
  const std::vector<std::string_view> words = {std::string_view(text).substr(0, 2),
                                               std::string_view(text).substr(3, 4),
                                               std::string_view(text).substr(8, 4)};
  const std::vector<std::string_view> kept = collect_kept_words(words, {true, false, true});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].data(), text.data());
  EXPECT_EQ(kept[1].data(), text.data() + 8);
  EXPECT_EQ(kept[1], "tres");
}

}  // namespace
}  // namespace ombrit::asr
