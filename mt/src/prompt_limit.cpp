// The prompt byte limit of a vocabulary (see prompt_limit.h for the argument).
#include "prompt_limit.h"

#include <algorithm>

namespace ombrit::mt {

std::size_t prompt_byte_limit(const VocabularyShape& vocabulary, std::size_t max_tokens) {
  if (vocabulary.tokenizer == VocabularyShape::Tokenizer::other || vocabulary.strips_white_space) {
    return NO_PROMPT_BYTE_LIMIT;
  }
  const std::size_t longest = std::max<std::size_t>(vocabulary.longest_token_text, 1);
  if (max_tokens > NO_PROMPT_BYTE_LIMIT / longest) return NO_PROMPT_BYTE_LIMIT;
  return max_tokens * longest;
}

}  // namespace ombrit::mt
