// Hallucination filter: the phrase table, the short-text limits, what counts.
#include "hallucination_filter.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "repetition_collapse.h"

namespace ombrit::asr {
namespace {

struct Case {
  std::string_view input;
  bool kept;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(filter_hallucination(c.input), c.kept ? c.input : "") << "input: " << testing::PrintToString(c.input);
  }
}

TEST(FilterHallucination, PhrasesEmptyTheTextAnywhereInAnyCase) {
  expect_cases({
      {"Thanks for watching!", false},
      {"Hoje falamos de muitas coisas interessantes, THANKS FOR WATCHING e até a próxima semana", false},
      {"and thank you for watching everybody out there", false},
      {"Please Subscribe to the channel right now, friends", false},
      {"Legendas pela comunidade Amara.org em todos os episódios", false},
      {"ご視聴ありがとうございました", false},
      {"チャンネル登録よろしくお願いします", false},
      {"THAN\xE2\x84\xAAS FOR WATCHING, said the long sentence", false},  // KELVIN SIGN lower-cases to k
      {"xthanks for watchingx without any word boundary at all", false},
      {"pleasesubscribe to our wonderful little channel", true},
      {"thanks for the watching of this long text", true},
  });
}

TEST(FilterHallucination, ShortNeedsFewerThanThreeWordsAndThirteenAlphanumerics) {
  expect_cases({
      {"Obrigado.", false},              // 1 word, 8 characters
      {"muito obrigado", true},          // 2 words, 13 characters
      {"tudo obrigado", false},          // 2 words, 12 characters
      {"a b c", true},                   // 3 words
      {"Obrigadíssimo", true},           // 1 word, 13 characters
      {"Obrigadíssim", false},
      {"", false},
      {"...!? ♪ --", false},             // no word, no character
      {"olá ! ... muito", false},        // runs without alphanumerics are no words
      {"bem-vindo ao", false},           // the compound is one word: 2 words, 10 characters
      {"東京大阪名古屋札幌福岡横浜", true},  // ideographs count, one each: 13
      {"東京大阪名古屋札幌福岡横", false},
      {"12345678901 a", false},          // digits count: 12
      {"123456789012 a", true},
      {"açaí é", false},
      {"Muito Obrigado Pessoal", true},  // kept as given, capitals and all
  });
}

TEST(FilterHallucination, CollapsedRepetitionCountsAsOneCopy) {
  // Six words reach the filter as two after the collapse.
  const std::string collapsed = collapse_repeats("ok tchau ok tchau ok tchau");
  EXPECT_EQ(collapsed, "ok tchau");
  EXPECT_EQ(filter_hallucination(collapsed), "");
  EXPECT_EQ(filter_hallucination("ok tchau ok tchau ok tchau"), "ok tchau ok tchau ok tchau");
}

}  // namespace
}  // namespace ombrit::asr
