// Repetition collapse: four scans over the word keys, then the join.
#include "repetition_collapse.h"

#include <algorithm>

#include "asr_unicode.h"

namespace ombrit::asr {

namespace {

// True when the n words from `a` on have the same keys as the n words from `b` on.
bool same_keys(const std::vector<std::string>& keys, std::size_t a, std::size_t b, std::size_t n) {
  return std::equal(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(a + n),
                    keys.begin() + static_cast<std::ptrdiff_t>(b));
}

bool any_empty_key(const std::vector<std::string>& keys, std::size_t from, std::size_t n) {
  return std::any_of(keys.begin() + static_cast<std::ptrdiff_t>(from),
                     keys.begin() + static_cast<std::ptrdiff_t>(from + n),
                     [](const std::string& key) { return key.empty(); });
}

// One scan for group size n: clears the flags of every copy but the first of
// each run of at least `min_copies` equal copies. Only the start word's flag is
// tested; every copy is compared with copy 0 by key, whatever the flags of its
// words, so words dropped by a larger size still count here.
void scan(const std::vector<std::string>& keys, std::vector<bool>& keep, std::size_t n, std::size_t min_copies) {
  const std::size_t word_count = keys.size();
  std::size_t i = 0;
  while (i + n <= word_count) {
    if (!keep[i] || any_empty_key(keys, i, n)) {
      ++i;
      continue;
    }
    std::size_t copies = 1;
    while (i + (copies + 1) * n <= word_count && same_keys(keys, i, i + copies * n, n)) ++copies;
    if (copies >= min_copies) {
      std::fill(keep.begin() + static_cast<std::ptrdiff_t>(i + n),
                keep.begin() + static_cast<std::ptrdiff_t>(i + copies * n), false);
      i += copies * n;
    } else {
      ++i;
    }
  }
}

}  // namespace

void append_key_chars(std::string_view word, std::string& key) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t cp = next_code_point_lossy(word, pos);
    if (is_alphanumeric(cp)) append_lower_char(key, cp);
  }
}

std::string word_key(std::string_view word) {
  std::string key;
  append_key_chars(word, key);
  return key;
}

std::vector<std::string> word_keys(std::span<const std::string_view> words) {
  std::vector<std::string> keys;
  keys.reserve(words.size());
  for (std::string_view word : words) keys.push_back(word_key(word));
  return keys;
}

std::vector<std::string_view> collect_kept_words(std::span<const std::string_view> words,
                                                 const std::vector<bool>& keep) {
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (keep[i]) kept.push_back(words[i]);
  }
  return kept;
}

std::string collapse_repeats(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  const std::vector<std::string> keys = word_keys(words);
  std::vector<bool> keep(words.size(), true);

  for (std::size_t n = MAX_NGRAM_WORDS; n >= 1; --n) {
    scan(keys, keep, n, n == 1 ? MIN_REPEATS_SINGLE_WORD : MIN_REPEATS);
  }

  std::vector<std::string_view> kept = collect_kept_words(words, keep);
  if (kept.size() < words.size()) {
    // Only a collapsed text loses the commas that ended its last remaining word.
    std::string_view& last = kept.back();
    while (!last.empty() && last.back() == ',') last.remove_suffix(1);
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace ombrit::asr
