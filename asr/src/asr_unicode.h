// The Unicode text classes and mappings of ombrit-asr's text clean-up: words,
// alphanumeric characters, full lower-casing and lenient UTF-8 decoding.
// Every property and mapping comes from ICU, so all of them answer for one
// Unicode version.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrit::asr {

// Decodes the code point that starts at `text[pos]` and advances `pos` past it.
// An ill-formed sequence yields U+FFFD and `pos` moves past its maximal
// ill-formed subpart (at least one byte), as Unicode's recommended practice says.
// Requires pos < text.size().
[[nodiscard]] char32_t next_code_point_lossy(std::string_view text, std::size_t& pos);

// `bytes` as well-formed UTF-8: every maximal ill-formed subpart becomes one
// U+FFFD, everything else is copied unchanged.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// A character with the Alphabetic property or of general category Nd, Nl or No.
[[nodiscard]] bool is_alphanumeric(char32_t cp);

// Appends to `out` the full lower-case mapping of `cp` taken by itself: no
// context (a capital sigma always gives U+03C3) and no language rules (U+0130
// gives U+0069 U+0307). A character without a mapping is appended as it is.
void append_lower_char(std::string& out, char32_t cp);

// The full lower-case mapping of the whole text, root locale: no language
// rules, but with the Final_Sigma condition (a capital sigma that ends a word
// gives U+03C2). Ill-formed bytes are copied through unchanged.
[[nodiscard]] std::string lower_case_text(std::string_view text);

// The maximal non-empty runs of characters without the White_Space property,
// in text order, as views into `text`. Ill-formed bytes count as non-white.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

}  // namespace ombrit::asr
