// UTF-8 walking and the Unicode character classes both programs share.
// Properties come from ICU, so every class answers for one Unicode version.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrit::unicode {

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Decodes the code point starting at `text[pos]` of well-formed UTF-8 and
// advances `pos` past it.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t cp);

// `text` (well-formed UTF-8) without the White_Space characters at its end / both ends.
[[nodiscard]] std::string_view trim_end(std::string_view text);
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace ombrit::unicode
