// Parses one JSON request line into a JsonValue, reporting failures with the
// message and byte position that hosts rely on.
//
// Positions: a failure is placed either at the byte the reader last took
// ("taken": the byte count consumed so far) or at the byte it was looking at
// without taking it ("peeked": one more, capped at the text's length). The
// column is then the number of bytes between the last line feed before that
// point and the point itself, so 0 for an empty text and the text's length for
// a failure at its end.
//
// Numbers: integers that fit are kept as u64 (non-negative) or i64 (negative).
// Every other number becomes a double computed as (significand as double) times
// or divided by the double nearest to a power of ten. The significand holds the
// leading digits as long as they fit in 64 bits; further integer digits only
// raise the exponent, further fraction digits are dropped.
// The conversion is kept on purpose although its result is not always the
// correctly rounded double: it also decides which numbers are "number out of
// range" (1.7976931348623158e308 is), and hosts depend on that text.
#include "ombrit/sidecar/json_reader.h"

#include "ombrit/sidecar/unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace ombrit {

std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeAString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";

// Opening the 128th nested array or object fails.
constexpr int kMaxDepth = 128;

// The doubles nearest to 1e0 .. 1e308 (the compiler rounds each literal correctly).
constexpr double kPow10[309] = {
    1e000, 1e001, 1e002, 1e003, 1e004, 1e005, 1e006, 1e007, 1e008, 1e009,
    1e010, 1e011, 1e012, 1e013, 1e014, 1e015, 1e016, 1e017, 1e018, 1e019,
    1e020, 1e021, 1e022, 1e023, 1e024, 1e025, 1e026, 1e027, 1e028, 1e029,
    1e030, 1e031, 1e032, 1e033, 1e034, 1e035, 1e036, 1e037, 1e038, 1e039,
    1e040, 1e041, 1e042, 1e043, 1e044, 1e045, 1e046, 1e047, 1e048, 1e049,
    1e050, 1e051, 1e052, 1e053, 1e054, 1e055, 1e056, 1e057, 1e058, 1e059,
    1e060, 1e061, 1e062, 1e063, 1e064, 1e065, 1e066, 1e067, 1e068, 1e069,
    1e070, 1e071, 1e072, 1e073, 1e074, 1e075, 1e076, 1e077, 1e078, 1e079,
    1e080, 1e081, 1e082, 1e083, 1e084, 1e085, 1e086, 1e087, 1e088, 1e089,
    1e090, 1e091, 1e092, 1e093, 1e094, 1e095, 1e096, 1e097, 1e098, 1e099,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

// Bytes that end a run of plain string content: control characters, '"', '\\'.
constexpr bool is_string_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a * 10 + digit would exceed `max`.
template <typename T>
constexpr bool overflows(T a, T digit, T max) {
  return a >= max / 10 && (a > max / 10 || digit > max % 10);
}

// Exponent counting wraps instead of overflowing (only reachable with
// gigabyte-long digit runs).
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t r = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Recursive-descent parser over one text. Every parse_* member returns false
// after recording the failure in fail_; the caller then stops at once.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<JsonValue, JsonError> run() {
    JsonValue value;
    if (!parse_value(value)) return std::unexpected(make_error());
    if (skip_whitespace() >= 0) {
      fail_peeked(kTrailingCharacters);
      return std::unexpected(make_error());
    }
    return value;
  }

 private:
  // The next byte without taking it, or -1 at the end of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  int skip_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // A failure caused by the byte last taken.
  bool fail_taken(const char* message) {
    fail_message_ = message;
    fail_index_ = i_;
    return false;
  }
  // A failure caused by the byte being looked at.
  bool fail_peeked(const char* message) {
    fail_message_ = message;
    fail_index_ = std::min(s_.size(), i_ + 1);
    return false;
  }

  JsonError make_error() const {
    JsonError e;
    e.message = fail_message_;
    const std::string_view before = s_.substr(0, fail_index_);
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_lf = before.rfind('\n');
    e.column = last_lf == std::string_view::npos ? before.size() : before.size() - last_lf - 1;
    return e;
  }

  bool parse_value(JsonValue& out) {
    const int c = skip_whitespace();
    switch (c) {
      case -1:
        return fail_peeked(kEofValue);
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-':
        ++i_;
        return parse_integer(false, out);
      case '"': {
        ++i_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[': {
        if (--remaining_depth_ == 0) return fail_peeked(kRecursionLimitExceeded);
        ++i_;
        const bool ok = parse_array(out);
        ++remaining_depth_;
        return ok;
      }
      case '{': {
        if (--remaining_depth_ == 0) return fail_peeked(kRecursionLimitExceeded);
        ++i_;
        const bool ok = parse_object(out);
        ++remaining_depth_;
        return ok;
      }
      default:
        if (is_digit(c)) return parse_integer(true, out);
        return fail_peeked(kExpectedValue);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= s_.size()) return fail_taken(kEofValue);
      if (s_[i_++] != expected) return fail_taken(kExpectedIdent);
    }
    return true;
  }

  // After '['; on success the closing ']' has been taken.
  bool parse_array(JsonValue& out) {
    JsonArray items;
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
      } else if (c < 0) {
        return fail_peeked(kEofList);
      } else if (first) {
        first = false;
      } else {
        return fail_peeked(kExpectedListCommaOrEnd);
      }
      if (c == ']') return fail_peeked(kTrailingComma);
      if (c < 0) return fail_peeked(kEofValue);
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
    ++i_;
    out = std::move(items);
    return true;
  }

  // After '{'; on success the closing '}' has been taken. A repeated key keeps
  // its last value.
  bool parse_object(JsonValue& out) {
    JsonObject members;
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
      } else if (c < 0) {
        return fail_peeked(kEofObject);
      } else if (first) {
        first = false;
      } else {
        return fail_peeked(kExpectedObjectCommaOrEnd);
      }
      if (c != '"') {
        if (c == '}') return fail_peeked(kTrailingComma);
        if (c < 0) return fail_peeked(kEofValue);
        return fail_peeked(kKeyMustBeAString);
      }
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      c = skip_whitespace();
      if (c != ':') return fail_peeked(c < 0 ? kEofObject : kExpectedColon);
      ++i_;
      JsonValue value;
      if (!parse_value(value)) return false;
      members.insert_or_assign(std::move(key), std::move(value));
    }
    ++i_;
    out = std::move(members);
    return true;
  }

  // After the opening '"'; on success the closing '"' has been taken.
  bool parse_string(std::string& out) {
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size() && !is_string_special(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) return fail_taken(kEofString);
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        return true;
      }
      if (c != '\\') {
        ++i_;
        return fail_taken(kControlCharacter);
      }
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (!parse_escape(out)) return false;
      start = i_;
    }
  }

  // After a backslash inside a string.
  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail_taken(kEofString);
    switch (s_[i_++]) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail_taken(kInvalidEscape);
    }
    std::uint32_t n1 = 0;
    if (!parse_hex4(n1)) return false;
    // A trailing surrogate on its own is reported with the leading-surrogate
    // message, as hosts have always seen it.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_taken(kLoneLeadingSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      unicode::append_utf8(out, n1);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail_taken(kEofString);
      if (s_[i_++] != expected) return fail_taken(kUnexpectedEndOfHexEscape);
    }
    std::uint32_t n2 = 0;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_taken(kLoneLeadingSurrogate);
    unicode::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // The four hex digits after "\u".
  bool parse_hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_taken(kEofString);
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(static_cast<unsigned char>(s_[i_++]));
      if (v < 0) return fail_taken(kInvalidEscape);
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    out = n;
    return true;
  }

  // At the first digit of a number (after its '-', if any).
  bool parse_integer(bool positive, JsonValue& out) {
    if (i_ >= s_.size()) return fail_taken(kEofValue);
    const int c = static_cast<unsigned char>(s_[i_++]);
    if (c == '0') {
      if (is_digit(peek())) return fail_peeked(kInvalidNumber);
      return parse_number(positive, 0, out);
    }
    if (!is_digit(c)) return fail_taken(kInvalidNumber);
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      const int p = peek();
      if (!is_digit(p)) return parse_number(positive, significand, out);
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        double f = 0;
        if (!parse_long_integer(positive, significand, f)) return false;
        out = f;
        return true;
      }
      ++i_;
      significand = significand * 10 + digit;
    }
  }

  // After the integer digits of a number whose significand fits in 64 bits.
  bool parse_number(bool positive, std::uint64_t significand, JsonValue& out) {
    const int p = peek();
    if (p == '.' || p == 'e' || p == 'E') {
      double f = 0;
      const bool ok = p == '.' ? parse_decimal(positive, significand, 0, f)
                               : parse_exponent(positive, significand, 0, f);
      if (!ok) return false;
      out = f;
      return true;
    }
    if (positive) {
      out = significand;
      return true;
    }
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    if (negated >= 0) {
      // -0 and integers below -2^63.
      out = -static_cast<double>(significand);
    } else {
      out = negated;
    }
    return true;
  }

  // Integer digits beyond what 64 bits hold: dropped, each one raising the
  // decimal exponent.
  bool parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    std::int32_t exponent = 0;
    for (;;) {
      const int p = peek();
      if (is_digit(p)) {
        ++i_;
        exponent = wrapping_add(exponent, 1);
      } else if (p == '.') {
        return parse_decimal(positive, significand, exponent, out);
      } else if (p == 'e' || p == 'E') {
        return parse_exponent(positive, significand, exponent, out);
      } else {
        return f64_from_parts(positive, significand, exponent, out);
      }
    }
  }

  // At the '.'. At least one fraction digit must follow.
  bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent,
                     double& out) {
    ++i_;
    int p = peek();
    const bool has_digit = is_digit(p);
    while (is_digit(p)) {
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Further fraction digits are dropped.
        while (is_digit(peek())) ++i_;
        p = peek();
        if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent, out);
        return f64_from_parts(positive, significand, exponent, out);
      }
      ++i_;
      significand = significand * 10 + digit;
      exponent = wrapping_add(exponent, -1);
      p = peek();
    }
    if (!has_digit) return fail_peeked(p < 0 ? kEofValue : kInvalidNumber);
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
  }

  // At the 'e' or 'E'.
  bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exponent,
                      double& out) {
    ++i_;
    bool positive_exponent = true;
    if (peek() == '+') {
      ++i_;
    } else if (peek() == '-') {
      ++i_;
      positive_exponent = false;
    }
    if (i_ >= s_.size()) return fail_taken(kEofValue);
    const int first = static_cast<unsigned char>(s_[i_++]);
    if (!is_digit(first)) return fail_taken(kInvalidNumber);
    std::int32_t exponent = first - '0';
    while (is_digit(peek())) {
      const std::int32_t digit = s_[i_++] - '0';
      if (overflows(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
        // An exponent beyond 32 bits: infinite unless the result is zero.
        if (significand != 0 && positive_exponent) return fail_taken(kNumberOutOfRange);
        while (is_digit(peek())) ++i_;
        out = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    const std::int32_t total = positive_exponent ? saturating_add(starting_exponent, exponent)
                                                 : saturating_add(starting_exponent, -exponent);
    return f64_from_parts(positive, significand, total, out);
  }

  bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent,
                      double& out) {
    double f = static_cast<double>(significand);
    for (;;) {
      const std::int64_t magnitude = exponent < 0 ? -std::int64_t{exponent} : exponent;
      if (magnitude <= 308) {
        if (exponent >= 0) {
          f *= kPow10[magnitude];
          if (std::isinf(f)) return fail_taken(kNumberOutOfRange);
        } else {
          f /= kPow10[magnitude];
        }
        break;
      }
      if (f == 0.0) break;
      if (exponent >= 0) return fail_taken(kNumberOutOfRange);
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth;
  const char* fail_message_ = "";
  std::size_t fail_index_ = 0;
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text).run();
}

}  // namespace ombrit
