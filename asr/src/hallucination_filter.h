// Hallucination filter: empties the text of a run that found little speech when
// it holds a phrase the recognizer invents for silence, or when it is short.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrit::asr {

// Lower-case phrases looked for, in this order, as plain substrings of the
// lower-cased text: video sign-offs and the domain of a subtitle-credit line.
inline constexpr std::array<std::string_view, 6> HALLUCINATION_PHRASES = {
    "thanks for watching",
    "thank you for watching",
    "please subscribe",
    "amara.org",
    "ご視聴",
    "チャンネル登録",
};

// A text with fewer words than this, and also fewer alphanumeric characters
// than SHORT_TEXT_CHAR_LIMIT, counts as short.
inline constexpr std::size_t SHORT_TEXT_WORD_LIMIT = 3;
inline constexpr std::size_t SHORT_TEXT_CHAR_LIMIT = 13;

// `text` unchanged, or the empty text when its lower-cased copy (full mapping,
// root locale, Final_Sigma) holds one of HALLUCINATION_PHRASES or is short. A
// word is a run of non-White_Space characters with at least one alphanumeric
// character (Alphabetic, or Nd/Nl/No); characters are counted as code points.
// Never fails.
[[nodiscard]] std::string filter_hallucination(std::string_view text);

}  // namespace ombrit::asr
