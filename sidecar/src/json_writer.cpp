// Writes a JsonValue as compact JSON text: the form of every reply line.
#include "ombrit/sidecar/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace ombrit {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape for byte c, or '\0' when c is written unchanged; 'u' means
// "\u00" and two lower-case hex digits.
constexpr char escape_for(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return c < 0x20 ? 'u' : '\0';
  }
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char esc = escape_for(c);
    if (esc == '\0') continue;
    // Flushes the unescaped run before the escape, so plain text is copied in blocks, not byte by
    // byte.
    out.append(text.substr(run, i - run));
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out.append("00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    }
    run = i + 1;
  }
  // Copies the tail after the last escape; with no escapes this is the whole text.
  out.append(text.substr(run));
  out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  // 24 bytes hold any 64-bit integer (at most 20 characters with a sign), so to_chars succeeds and
  // res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits, laid out as: plain decimal with at least one
// fraction digit for magnitudes 1e-5 <= |v| < 1e16 ("1.0", "0.001",
// "12340000000.0"), otherwise scientific with a bare exponent ("1e20",
// "1.5e-7", "1.7976931348623157e308").
void append_double(std::string& out, double value) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0.0) {
    // Handled here because the scientific path would give "0e+00"; negative zero keeps its sign.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // "-d.ddddde-ddd" in shortest form.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  // The shortest round-trip form has at most 17 significant digits, so 20 bytes suffice.
  char digits[20];
  int length = 0;
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits[length++] = c;
  }
  int sci_exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  // from_chars takes a leading '-' but not '+', hence the '+' strip above.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exponent);

  const std::string_view all(digits, static_cast<std::size_t>(length));
  const int kk = sci_exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  // Integral value: 1.234e10 gives digits 1234 and kk 11, so 1234, seven zeros and ".0" make
  // 12340000000.0.
  if (kk >= length && kk <= 16) {
    out.append(all);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(all.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(all.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(all);
  } else {
    // Scientific form, exponent kk - 1 with no '+': 1.5e-7 has kk -6 and prints 1.5e-7; a single
    // digit drops the point, as in 1e20.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(all.substr(1));
    }
    out.push_back('e');
    append_integer(out, kk - 1);
  }
}

}  // namespace

void append_json(std::string& out, const JsonValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          append_integer(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          bool first = true;
          // Elements are comma-separated with no whitespace, and nested values recurse through
          // append_json.
          for (const JsonValue& item : v) {
            if (!first) out.push_back(',');
            first = false;
            append_json(out, item);
          }
          out.push_back(']');
        } else {
          static_assert(std::is_same_v<T, JsonObject>);
          out.push_back('{');
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            // Keys follow the object's iteration order and are escaped like strings.
            append_string(out, key);
            out.push_back(':');
            append_json(out, item);
          }
          out.push_back('}');
        }
      },
      value.storage());
}

}  // namespace ombrit
