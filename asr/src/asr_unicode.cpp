// Words, alphanumeric characters, lower-casing and lenient decoding, from ICU.
#include "asr_unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "ombrit/sidecar/unicode.h"

namespace ombrit::asr {

namespace {

// The root locale: case mapping without language-specific rules.
constexpr const char* ROOT_LOCALE = "";

}  // namespace

char32_t next_code_point_lossy(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c;
  U8_NEXT_OR_FFFD(s, pos, length, c);
  return static_cast<char32_t>(c);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point_lossy(bytes, pos);
    // A well-formed U+FFFD in the input is three bytes long; a substituted
    // one may be shorter, so copy the bytes only when they really encode cp.
    if (cp == 0xFFFD && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      unicode::append_utf8(out, cp);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

void append_lower_char(std::string& out, char32_t cp) {
  // The character alone is the whole input, so no context condition can hold
  // (a lone capital sigma is never word-final).
  std::string one;
  unicode::append_utf8(one, cp);
  const std::size_t before = out.size();
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(ROOT_LOCALE, 0, icu::StringPiece(one.data(), static_cast<int32_t>(one.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(before);
    out.append(one);
  }
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    // Beyond what ICU takes in one call; such a text is never a transcription.
    out.assign(text);
    return out;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(ROOT_LOCALE, 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) out.assign(text);
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const bool white = unicode::is_white_space(next_code_point_lossy(text, pos));
    if (white && in_word) {
      words.push_back(text.substr(word_start, start - word_start));
      in_word = false;
    } else if (!white && !in_word) {
      word_start = start;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace ombrit::asr
