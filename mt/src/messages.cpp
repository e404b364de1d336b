// Composed protocol texts of ombrit-mt.
#include "messages.h"

namespace ombrit::mt::messages {

// Both counts appear as plain decimals: 2100 and 2048 give "prompt grande demais: 2100 tokens
// (máximo 2048)".
std::string prompt_too_long(std::size_t prompt_tokens, std::size_t max_tokens) {
  std::string text = "prompt grande demais: ";
  text += std::to_string(prompt_tokens);
  text += " tokens (máximo ";
  text += std::to_string(max_tokens);
  text += ")";
  return text;
}

// `max_tokens` appears twice because no real count exists: the prompt was refused on its byte
// length and never tokenized.
std::string prompt_too_long_uncounted(std::size_t max_tokens) {
  std::string text = "prompt grande demais: mais de ";
  text += std::to_string(max_tokens);
  text += " tokens (máximo ";
  text += std::to_string(max_tokens);
  text += ")";
  return text;
}

// Nothing is inserted between the two, so each STEP_ prefix carries its own ": ".
std::string at_step(std::string_view step, std::string_view cause) {
  std::string text(step);
  text += cause;
  return text;
}

}  // namespace ombrit::mt::messages
