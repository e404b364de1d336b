// The display text of a TranslatorError.
#include "translator_error.h"

#include <string_view>

namespace ombrit::mt {

std::string translator_error_text(const TranslatorError& error) {
  std::string_view prefix =
      error.kind == TranslatorError::Unavailable ? "tradutor indisponível: " : "falha de tradução: ";
  std::string text(prefix);
  text += error.message;
  return text;
}

}  // namespace ombrit::mt
