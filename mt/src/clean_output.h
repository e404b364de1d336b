// Clean-up of the model's raw answer into the one-line translation.
#pragma once

#include <string>
#include <string_view>

namespace ombrit::mt {

// `raw` must be well-formed UTF-8. In order: every "<end_of_turn>" becomes a
// blank; the text is split at runs of White_Space and the words are joined
// with single blanks; every '"' at either end is removed; White_Space that this
// uncovered at either end is trimmed. The result may be empty.
[[nodiscard]] std::string clean_output(std::string_view raw);

}  // namespace ombrit::mt
