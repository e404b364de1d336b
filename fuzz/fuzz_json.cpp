// libFuzzer harness of the JSON reader and the reply writer.
//
// Input: any bytes; only well-formed UTF-8 reaches the reader (the framing
// validates before it parses, and the reader relies on that). Outcome: either
// a value, which the writer must turn into text that reads back to the same
// value (floating-point numbers to within rounding: see same_json), and which,
// when the input is a lone number, is of the kind its spelling calls for; or a
// failure whose display text is one of the reader's messages at a plausible
// line and column.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ombrit/sidecar/json_reader.h"
#include "ombrit/sidecar/json_writer.h"
#include "protocol_rules.h"
#include "utf8_check.h"

using ombrit::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ombrit::fuzz::well_formed_utf8(text)) return -1;

  auto parsed = ombrit::parse_json(text);
  if (!parsed) {
    const ombrit::JsonError& error = parsed.error();
    const std::string shown = error.display();
    if (!ombrit::fuzz::is_json_error_text(shown, size)) fail("reader failure text", shown);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (error.line < 1 || error.line > lines) fail("reader failure line", shown);
    return 0;
  }

  // A lone number: its kind follows from how it is written.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  const std::size_t last = text.find_last_not_of(" \t\n\r");
  const std::string_view token = text.substr(first, last - first + 1);
  if (token.find_first_not_of("-0123456789.eE+") == std::string_view::npos) {
    const char kind = parsed->is_u64()      ? 'u'
                      : parsed->is_i64()    ? 'i'
                      : parsed->is_double() ? 'd'
                                            : '?';
    if (kind != ombrit::fuzz::number_kind(token)) fail("number of the wrong kind", token);
  }

  std::string written;
  ombrit::append_json(written, *parsed);
  if (!ombrit::fuzz::well_formed_utf8(written)) fail("writer output is not UTF-8", written);
  for (char c : written) {
    if (static_cast<unsigned char>(c) < 0x20) {
      fail("writer output holds a raw control byte", written);
    }
  }
  auto reread = ombrit::parse_json(written);
  if (!reread) fail("writer output does not read back", written + "\n" + reread.error().display());
  if (!ombrit::fuzz::same_json(*reread, *parsed)) {
    fail("writer output reads back to another value", written);
  }
  return 0;
}
