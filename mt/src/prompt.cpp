// Builds the Gemma-format translation prompt.
#include "prompt.h"

namespace ombrit::mt {

std::string build_prompt(std::string_view target_language, std::string_view texto) {
  std::string message = "Translate the following text to ";
  message += target_language;
  message += ". Return only the translation, with no comments or quotes.\n\n";
  message += texto;

  std::string prompt = "<start_of_turn>user\n";
  prompt += message;
  prompt += "<end_of_turn>\n<start_of_turn>model\n";
  return prompt;
}

}  // namespace ombrit::mt
