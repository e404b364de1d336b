// What the protocol allows on the wire, written down independently of the code
// under test: the reply writer's string escapes, the texts a read failure may
// carry, and the shape of the JSON reader's failure text. Shared by the
// harnesses; every check returns a description of the violation, or nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ombrit/sidecar/json_value.h"

namespace ombrit::fuzz {

// `text` as a JSON string the way replies write it: only '"', '\\' and the
// bytes 0x00-0x1F escaped (\b \t \n \f \r, else \u00xx in lower case).
std::string reply_string(std::string_view text);

// The reply line (without its line feed) of a failed command or read.
std::string error_reply_line(std::string_view text);

// True when `text` is "<message> at line <l> column <c>" with one of the JSON
// reader's messages, l >= 1 and c <= max_column, both plain decimals.
bool is_json_error_text(std::string_view text, std::size_t max_column);

// True when `text` is one of the texts an unreadable request may be answered
// with, other than a JSON reader failure and an OS read error.
bool is_fixed_read_error_text(std::string_view text);

// Checks `shown`, the debug form of the command name `name` (absent: none),
// without the code that made it: "None" for no name; else "Some(\"", the name
// and "\")", where the name must decode back (\0 \t \n \r \\ \" and
// \u{hex} escapes) to `name`, escapes must be needed, and no control
// character, white space other than the blank, private-use character or
// zero-width / byte-order mark may appear unescaped. Returns what is wrong.
std::optional<std::string> check_debug_form(std::optional<std::string_view> name,
                                            std::string_view shown);

// The kind the reader must give a number written as `token` (JSON number
// grammar already satisfied): 'u' for an integer in [0, 2^64), 'i' for a
// negative integer in [-2^63, 0), 'd' for every other number.
char number_kind(std::string_view token);

// Equality of two JSON trees, except that floating-point numbers need only
// agree to about 14 significant digits (or both be within the subnormal range):
// the reader's decimal conversion is deliberately not correctly rounded, so
// the writer's shortest form may read back one or two units in the last place
// away. Integers, strings, kinds and key order must match exactly.
bool same_json(const JsonValue& a, const JsonValue& b);

// Prints `what` and the offending input to stderr, then aborts, which
// libFuzzer records as a crash with the current input.
[[noreturn]] void fail(std::string_view what, std::string_view detail);

}  // namespace ombrit::fuzz
