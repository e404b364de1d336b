// TranslatorError: the error of a model load or a translation, and the text in
// which it reaches the host's "erro".
#pragma once

#include <string>

namespace ombrit::mt {

struct TranslatorError {
  enum Kind {
    Unavailable,  // loading the model failed (LocalTranslator::load)
    Failed,       // a translation failed (LocalTranslator::translate)
  };
  Kind kind;
  // Names the failed step and its cause, e.g. "criar contexto: null reference from llama.cpp".
  std::string message;
};

// "tradutor indisponível: <message>" or "falha de tradução: <message>".
[[nodiscard]] std::string translator_error_text(const TranslatorError& error);

}  // namespace ombrit::mt
