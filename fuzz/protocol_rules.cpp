/*
 * Holds the rules the fuzz harnesses judge outcomes by: the texts a reader or framing failure may
 * carry, the shape of a JSON reader message with its line and column, the kind a lone number token
 * must parse to, the exact error reply line a session must write, and a comparison of JSON values
 * that tolerates floating-point rounding. The harnesses call these after each read, parse or reply
 * and call fail when one does not hold. fail aborts the process, which libFuzzer reports as a
 * crash and keeps the input for.
 */
#include "protocol_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ombrit::fuzz {
namespace {

// Messages the JSON reader may put before " at line ".
constexpr std::string_view kJsonMessages[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Texts of read failures besides the JSON reader's: the fixed ones, and the
// two the framing adds for a line it cannot hold.
constexpr std::string_view kFixedReadErrors[] = {
    "stream did not contain valid UTF-8",
    "failed to fill whole buffer",
    "carga grande demais",
    "linha grande demais",
    "memória insuficiente para a requisição",
};

// A decimal without sign or leading zero (0 itself allowed).
std::optional<std::size_t> parse_decimal(std::string_view digits) {
  // Nineteen digits at most keep the value below 10^19, which fits in a 64-bit std::size_t, so the
  // loop cannot wrap; longer numbers are refused, not truncated.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  // "0" passes but "07" does not, so each number has a single accepted spelling.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit is checked before it is added: "12a" returns nullopt at the 'a', not 12.
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// White_Space characters (Unicode's list, stable for years), U+0020 excepted.
bool is_white_space_not_blank(char32_t cp) {
  // The blank is left out because shown text may hold U+0020 as itself.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Characters that must never be shown as themselves: controls, white space
// other than the blank, private use, and a few invisible format characters.
bool must_be_escaped(char32_t cp) {
  // cp >= 0xF0000 covers the two supplementary private use planes, U+F0000 up to U+10FFFF.
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_white_space_not_blank(cp) ||
         (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || cp == 0x00AD || cp == 0x034F;
}

// Decodes one UTF-8 sequence of well-formed text at `pos`.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte alone gives the length; with no bounds check, the input must be well-formed, as
  // the comment above says.
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Worked example: "é" is C3 A9; C3 < E0 gives length 2, cp starts at 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += static_cast<std::size_t>(len);
  return cp;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode_at(s, pos));
  return out;
}

}  // namespace

// Returns nullopt when `shown` is exactly None for no name, or Some("...") holding the name with
// escapes; otherwise a short reason text.
std::optional<std::string> check_debug_form(std::optional<std::string_view> name,
                                            std::string_view shown) {
  if (!name) {
    if (shown == "None") return std::nullopt;
    return "no name, but not None";
  }
  constexpr std::string_view kOpen = "Some(\"";
  constexpr std::string_view kClose = "\")";
  // The size test rejects a text where open and close overlap: Some(") is 7 bytes, starts and ends
  // right, but needs at least 8.
  if (!shown.starts_with(kOpen) || !shown.ends_with(kClose) ||
      shown.size() < kOpen.size() + kClose.size()) {
    return "not Some(\"...\")";
  }
  // The escape rules apply to characters, so the body is decoded to code points first.
  const std::u32string body =
      code_points(shown.substr(kOpen.size(), shown.size() - kOpen.size() - kClose.size()));
  std::u32string decoded;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char32_t c = body[i];
    if (c == U'"') return "unescaped double quote";
    if (c != U'\\') {
      if (must_be_escaped(c)) return "character shown unescaped";
      decoded.push_back(c);
      continue;
    }
    // A backslash that ends the body has nothing to escape.
    if (++i == body.size()) return "dangling backslash";
    switch (body[i]) {
      case U'0': decoded.push_back(0); break;
      case U't': decoded.push_back(U'\t'); break;
      case U'n': decoded.push_back(U'\n'); break;
      case U'r': decoded.push_back(U'\r'); break;
      case U'\\': decoded.push_back(U'\\'); break;
      case U'"': decoded.push_back(U'"'); break;
      case U'u': {
        if (++i == body.size() || body[i] != U'{') return "\\u without brace";
        char32_t cp = 0;
        std::size_t digits = 0;
        // Reads up to the closing brace; upper-case hex digits are refused, so each code point has
        // one spelling.
        for (++i; i < body.size() && body[i] != U'}'; ++i, ++digits) {
          const char32_t h = body[i];
          if (h >= U'0' && h <= U'9') {
            cp = cp * 16 + (h - U'0');
          } else if (h >= U'a' && h <= U'f') {
            cp = cp * 16 + (h - U'a' + 10);
          } else {
            return "\\u{} holds a character that is not a lower-case hex digit";
          }
        }
        // i reaching the end means no closing brace was found; one to six digits are allowed.
        if (i == body.size() || digits == 0 || digits > 6) return "bad \\u{}";
        if (digits > 1 && body[i - digits] == U'0') return "\\u{} with a leading zero";
        // Characters that have a short escape must use it, and letters, digits and the blank must
        // appear as themselves, so any name has just one accepted form.
        if (cp == 0 || cp == U'\t' || cp == U'\n' || cp == U'\r' || cp == U'\\' || cp == U'"') {
          return "\\u{} for a character with a short escape";
        }
        if (cp == U' ' || (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') ||
            (cp >= U'0' && cp <= U'9')) {
          return "\\u{} for a plain character";
        }
        decoded.push_back(cp);
        break;
      }
      default:
        return "unknown escape";
    }
  }
  // The name is decoded the same way, so it too must be well-formed UTF-8.
  if (decoded != code_points(*name)) return "does not decode to the name";
  return std::nullopt;
}

// Gives 'u' for a non-negative integer up to 2^64 - 1, 'i' for a negative integer down to -2^63,
// and 'd' for anything else.
char number_kind(std::string_view token) {
  const bool negative = token.starts_with('-');
  const std::string_view digits = token.substr(negative ? 1 : 0);
  // A '.', 'e', 'E', '+' or second '-' in the token makes it a double.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return 'd';
  // Compare magnitudes as decimal strings (no leading zeros in JSON).
  auto at_most = [](std::string_view a, std::string_view b) {
    // Without leading zeros a longer decimal is larger, and equal lengths compare as strings:
    // "18446744073709551616" has the limit's 20 digits but sorts above it, so it gives 'd'.
    return a.size() != b.size() ? a.size() < b.size() : a <= b;
  };
  if (!negative) return at_most(digits, "18446744073709551615") ? 'u' : 'd';
  // Integer kinds hold no minus zero, so "-0" must read as a double.
  if (digits == "0") return 'd';  // minus zero
  return at_most(digits, "9223372036854775808") ? 'i' : 'd';
}

std::string reply_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string error_reply_line(std::string_view text) {
  // The keys come in the order erro, ok, as the expected reply line must match byte for byte.
  return "{\"erro\":" + reply_string(text) + ",\"ok\":false}";
}

bool is_json_error_text(std::string_view text, std::size_t max_column) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  for (std::string_view message : kJsonMessages) {
    // A message that matches but is not followed by " at line " lets the search go on to the next
    // message.
    if (!text.starts_with(message)) continue;
    std::string_view rest = text.substr(message.size());
    if (!rest.starts_with(kLine)) continue;
    rest.remove_prefix(kLine.size());
    const std::size_t sep = rest.find(kColumn);
    if (sep == std::string_view::npos) return false;
    const auto line = parse_decimal(rest.substr(0, sep));
    const auto column = parse_decimal(rest.substr(sep + kColumn.size()));
    // The line must be at least 1; the column may be 0 but not past `max_column`, which bounds
    // where in the input a failure can be reported.
    return line && column && *line >= 1 && *column <= max_column;
  }
  return false;
}

bool is_fixed_read_error_text(std::string_view text) {
  for (std::string_view allowed : kFixedReadErrors) {
    if (text == allowed) return true;
  }
  return false;
}

bool same_json(const JsonValue& a, const JsonValue& b) {
  // Both values must be doubles: a double never equals an integer kind here.
  if (const double* x = a.as_double()) {
    const double* y = b.as_double();
    if (y == nullptr) return false;
    if (*x == *y) return true;
    const double scale = std::max(std::fabs(*x), std::fabs(*y));
    // Below 1e-290 in magnitude both values count as the same, even of opposite signs.
    if (scale < 1e-290) return true;  // subnormal: few significant bits left
    // Worked example: 0.1 against 0.10000000000000002 differ by about 1.4e-17, within 0.1 × 1e-14
    // = 1e-15, so they match.
    return std::signbit(*x) == std::signbit(*y) && std::fabs(*x - *y) <= scale * 1e-14;
  }
  if (const JsonArray* xs = a.as_array()) {
    const JsonArray* ys = b.as_array();
    if (ys == nullptr || xs->size() != ys->size()) return false;
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!same_json((*xs)[i], (*ys)[i])) return false;
    }
    return true;
  }
  if (const JsonObject* xs = a.as_object()) {
    const JsonObject* ys = b.as_object();
    if (ys == nullptr || xs->size() != ys->size()) return false;
    // Members are compared pairwise in iteration order, so the same members in another order count
    // as different.
    for (auto x = xs->begin(), y = ys->begin(); x != xs->end(); ++x, ++y) {
      if (x->first != y->first || !same_json(x->second, y->second)) return false;
    }
    return true;
  }
  // Strings, booleans, null and the integer kinds must be equal exactly.
  return a == b;
}

void fail(std::string_view what, std::string_view detail) {
  // %.*s with an explicit length prints a string_view, which need not end in a null byte.
  std::fprintf(stderr, "\n==== protocol violation: %.*s\n%.*s\n====\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace ombrit::fuzz
