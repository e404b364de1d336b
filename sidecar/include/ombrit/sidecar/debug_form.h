// The quoted, escaped form in which an unknown command name is shown to the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrit {

// "None" without a name; otherwise "Some(\"...\")" with every character that
// would be invisible or ambiguous written as an escape.
[[nodiscard]] std::string debug_form(std::optional<std::string_view> name);

}  // namespace ombrit
