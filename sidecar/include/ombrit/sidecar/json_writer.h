// Compact JSON writer used for replies.
#pragma once

#include <string>

#include "ombrit/sidecar/json_value.h"

namespace ombrit {

// Appends the compact form of `value` to `out`: no white space, keys in the
// map's (ascending byte) order, strings escaped for '"', '\\' and U+0000..U+001F
// only, doubles in shortest round-trip form (non-finite as null).
void append_json(std::string& out, const JsonValue& value);

}  // namespace ombrit
