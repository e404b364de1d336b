// UTF-8 walking and White_Space, backed by ICU.
#include "ombrit/sidecar/unicode.h"

#include <unicode/uchar.h>

namespace ombrit::unicode {

// Checks that `text` is well-formed UTF-8. The lead byte fixes the sequence length. For E0, ED, F0
// and F4 it also narrows the range of the first continuation byte, which rejects overlong forms,
// surrogates and values above U+10FFFF. For example, E0 80 80 fails because 0x80 is below lo =
// 0xA0, and ED A0 80 fails because 0xA0 is above hi = 0x9F.
bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because they could only start overlong two-byte forms. Stray
    // continuation bytes (80–BF) and F5–FF reach the final else and fail.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of `text` fails here, before any byte past the end is read.
    if (n - i < len) return false;
    // Only the first continuation byte has a lead-dependent range; the loop below only checks that
    // the others have the 10xxxxxx pattern.
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Requires that `pos` sits on a lead byte of well-formed text, as is_valid_utf8 accepts it,
// because continuation bytes and the remaining length are not checked. Decoding C3 A9 gives (0x03
// << 6) | 0x29 = 0xE9, and `pos` advances by 2.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b = s[pos];
  if (b < 0x80) {
    ++pos;
    return b;
  }
  if (b < 0xE0) {
    char32_t cp = ((b & 0x1Fu) << 6) | (s[pos + 1] & 0x3Fu);
    pos += 2;
    return cp;
  }
  if (b < 0xF0) {
    char32_t cp = ((b & 0x0Fu) << 12) | ((s[pos + 1] & 0x3Fu) << 6) | (s[pos + 2] & 0x3Fu);
    pos += 3;
    return cp;
  }
  char32_t cp = ((b & 0x07u) << 18) | ((s[pos + 1] & 0x3Fu) << 12) |
                ((s[pos + 2] & 0x3Fu) << 6) | (s[pos + 3] & 0x3Fu);
  pos += 4;
  return cp;
}

// This is the inverse of next_code_point, so 0xE9 becomes 0xC0 | 3 = C3 followed by 0x80 | 0x29 =
// A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  // ASCII takes a fast path: space plus tab, LF, VT, FF and CR. Any other code point is looked up
  // in ICU's White_Space property.
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

namespace {

// Start of the code point that ends just before `end` in well-formed UTF-8.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // The caller must pass end > 0. The loop steps back over 10xxxxxx bytes to the lead byte, and
  // stops at index 0 at the latest.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// Works backwards one code point at a time. For 61 C2 A0, previous_start(3) is 1, U+00A0 is white
// space and end becomes 1; then 'a' stops the loop and the result is "a".
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_start(text, end);
    std::size_t p = start;
    // `p` is only scratch for next_code_point; `start` is what moves `end`.
    if (!is_white_space(next_code_point(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

// Skips leading white space forwards, then trims the rest from the end. The result is a view into
// `text`, so it lives only as long as `text`.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    if (!is_white_space(next_code_point(text, p))) break;
    begin = p;
  }
  return trim_end(text.substr(begin));
}

}  // namespace ombrit::unicode
