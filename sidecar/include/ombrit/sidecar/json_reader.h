// JSON reader for request lines: one value, strict RFC 8259, with the exact
// messages and byte columns that hosts see in "erro".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ombrit/sidecar/json_value.h"

namespace ombrit {

struct JsonError {
  std::string message;  // e.g. "expected value"
  std::size_t line = 1;
  std::size_t column = 0;  // 1-based byte position of the last byte examined
  // "<message> at line <line> column <column>"
  std::string display() const;
};

// Parses `text` as exactly one JSON value. Space, tab, LF and CR may surround
// it; anything else after it is "trailing characters". Arrays and objects nest
// at most 127 levels. `text` must be valid UTF-8 (callers validate first).
[[nodiscard]] std::expected<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace ombrit
