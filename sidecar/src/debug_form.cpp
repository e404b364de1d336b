// debug_form: the quoted, escaped form of an optional command name.
#include "ombrit/sidecar/debug_form.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "ombrit/sidecar/unicode.h"

namespace ombrit {
namespace {

bool is_private_use(char32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
         (cp >= 0x100000 && cp <= 0x10FFFD);
}

// Characters shown as \u{...}: controls, white space other than the blank,
// combining marks (grapheme extenders), invisible and format characters,
// private-use and unassigned code points.
bool needs_unicode_escape(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp != 0x20 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  if (cp != 0xFF9E && cp != 0xFF9F && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  const auto category = u_charType(c);
  if (category == U_FORMAT_CHAR) return true;
  if (is_private_use(cp)) return true;
  return category == U_UNASSIGNED;
}

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case 0x00: out += "\\0"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0D: out += "\\r"; return;
    case 0x5C: out += "\\\\"; return;
    case 0x22: out += "\\\""; return;
    default: break;
  }
  if (needs_unicode_escape(cp)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
    out += hex;
    return;
  }
  unicode::append_utf8(out, cp);
}

}  // namespace

std::string debug_form(std::optional<std::string_view> name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  for (std::size_t pos = 0; pos < name->size();) {
    append_escaped(out, unicode::next_code_point(*name, pos));
  }
  out += "\")";
  return out;
}

}  // namespace ombrit
