// Builds the Gemma-format translation prompt.
#include "prompt.h"

namespace ombrit::mt {

namespace {

constexpr std::string_view kTurnStart = "<start_of_turn>user\n";
constexpr std::string_view kInstruction = "Translate the following text to ";
constexpr std::string_view kInstructionEnd = ". Return only the translation, with no comments or quotes.\n\n";
constexpr std::string_view kTurnEnd = "<end_of_turn>\n<start_of_turn>model\n";

}  // namespace

std::size_t prompt_size(std::string_view target_language, std::string_view texto) {
  return kTurnStart.size() + kInstruction.size() + target_language.size() + kInstructionEnd.size() +
         texto.size() + kTurnEnd.size();
}

std::string build_prompt(std::string_view target_language, std::string_view texto) {
  // One allocation and one copy of `texto`, which may be tens of megabytes.
  std::string prompt;
  prompt.reserve(prompt_size(target_language, texto));
  prompt += kTurnStart;
  prompt += kInstruction;
  prompt += target_language;
  prompt += kInstructionEnd;
  prompt += texto;
  prompt += kTurnEnd;
  return prompt;
}

}  // namespace ombrit::mt
