// Hallucination filter: phrase test, then short-text test, on a lower-cased copy.
#include "hallucination_filter.h"

#include "asr_unicode.h"
#include "ombrit/sidecar/unicode.h"

namespace ombrit::asr {

namespace {

struct TextCounts {
  std::size_t words = 0;
  std::size_t alphanumerics = 0;
};

// A run counts as a word only if it holds an alphanumeric character. For "ok ... 42" this gives 2
// words and 4 alphanumerics, since "..." adds to neither.
TextCounts count_words_and_alphanumerics(std::string_view text) {
  TextCounts counts;
  bool in_run = false;
  bool run_has_alphanumeric = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point_lossy(text, pos);
    if (unicode::is_white_space(cp)) {
      if (in_run && run_has_alphanumeric) ++counts.words;
      in_run = false;
      run_has_alphanumeric = false;
      continue;
    }
    in_run = true;
    if (is_alphanumeric(cp)) {
      run_has_alphanumeric = true;
      ++counts.alphanumerics;
    }
  }
  if (in_run && run_has_alphanumeric) ++counts.words;
  return counts;
}

}  // namespace

std::string filter_hallucination(std::string_view text) {
  const std::string lowered = lower_case_text(text);
  // Any phrase match empties the text, however long it is.
  for (std::string_view phrase : HALLUCINATION_PHRASES) {
    if (lowered.find(phrase) != std::string::npos) return {};
  }
  const TextCounts counts = count_words_and_alphanumerics(lowered);
  // Both counts must be under their limits. "sim" (1 word, 3 characters) is emptied, while
  // "obrigado pela atenção" (3 words) is kept.
  if (counts.words < SHORT_TEXT_WORD_LIMIT && counts.alphanumerics < SHORT_TEXT_CHAR_LIMIT) return {};
  // The caller gets the original text back, not the lower-cased copy.
  return std::string(text);
}

}  // namespace ombrit::asr
