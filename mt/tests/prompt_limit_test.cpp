// The prompt byte limit of a vocabulary.
#include <gtest/gtest.h>

#include <limits>

#include "prompt_limit.h"

namespace ombrit::mt {
namespace {

// The expected limit is the token count, 2048 here, times the longest token's byte length, so 15
// bytes gives 30720; a length of 0 still counts one byte per token, giving 2048.
TEST(PromptLimitTest, LongestTokenTimesTokensOnlyWhereEveryTokenCoversItsOwnText) {
  using T = VocabularyShape::Tokenizer;
  // kHuge times 2048 does not fit in size_t, so the expected result is NO_PROMPT_BYTE_LIMIT rather
  // than a wrapped product.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max() / 2;
  struct Case {
    const char* name;
    VocabularyShape vocabulary;
    std::size_t limit;
  };
  const Case cases[] = {
      {"sentencepiece", {T::sentencepiece, 15, false}, 2048 * 15},
      {"bpe", {T::bpe, 93, false}, 2048 * 93},
      {"empty texts still cover a byte each", {T::sentencepiece, 0, false}, 2048},
      {"white space stripped by a special token", {T::sentencepiece, 15, true}, NO_PROMPT_BYTE_LIMIT},
      {"other tokenizer families normalize", {T::other, 15, false}, NO_PROMPT_BYTE_LIMIT},
      {"a product past size_t", {T::bpe, kHuge, false}, NO_PROMPT_BYTE_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_byte_limit(c.vocabulary, 2048), c.limit);
  }
}

}  // namespace
}  // namespace ombrit::mt
