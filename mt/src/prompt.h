// The instruction prompt of one translation, in the Gemma chat-turn format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrit::mt {

// One user turn (an English instruction naming `target_language`, a blank line,
// then `texto`) and the opening of the model's turn. Both arguments go in byte
// for byte: nothing is escaped, trimmed or validated.
[[nodiscard]] std::string build_prompt(std::string_view target_language, std::string_view texto);

// The byte length of build_prompt(target_language, texto), without building it.
[[nodiscard]] std::size_t prompt_size(std::string_view target_language, std::string_view texto);

}  // namespace ombrit::mt
