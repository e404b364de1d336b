// Repetition collapse: reduces runs of consecutive equal word groups in a
// transcription to the group's first copy (the recognizer's repetition loops).
//
// Words are the maximal runs of non-White_Space characters. They are compared
// by their keys: the full lower-case mapping of each alphanumeric character
// (Alphabetic, or general category Nd/Nl/No), each taken by itself; every other
// character is left out. Groups of 4, 3 and 2 words collapse from 3 equal
// copies on, single words from 4. The remaining words are joined with single
// blanks; when something was dropped, the last remaining word loses its
// trailing commas.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrit::asr {

// Largest group size; the scans try the sizes from this one down to 1.
inline constexpr std::size_t MAX_NGRAM_WORDS = 4;
// Consecutive equal copies of a group of 2, 3 or 4 words that form a run.
inline constexpr std::size_t MIN_REPEATS = 3;
// Consecutive equal copies of a single word that form a run.
inline constexpr std::size_t MIN_REPEATS_SINGLE_WORD = 4;

// `text` (UTF-8, any length) with its repetition runs collapsed and its words
// joined by single blanks. Never fails; the empty text and white space alone
// give the empty text.
[[nodiscard]] std::string collapse_repeats(std::string_view text);

// The key of each word, in word order (one word_key call per word).
[[nodiscard]] std::vector<std::string> word_keys(std::span<const std::string_view> words);

// The key of one word: empty when it has no alphanumeric character.
[[nodiscard]] std::string word_key(std::string_view word);

// Appends to `key` the lower-case mapping of each alphanumeric character of
// `word`, in order.
void append_key_chars(std::string_view word, std::string& key);

// The words whose flag in `keep` is set, in word order; they still refer into
// the text the words came from. `keep` runs parallel to `words`.
[[nodiscard]] std::vector<std::string_view> collect_kept_words(std::span<const std::string_view> words,
                                                               const std::vector<bool>& keep);

}  // namespace ombrit::asr
