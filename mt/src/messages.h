// Every text ombrit-mt composes itself for "erro": the step prefixes and the
// whole messages. The binding layer's English causes are in llama_errors.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrit::mt::messages {

// Command loop.
inline constexpr std::string_view NO_MODEL_FIELD = "sem modelo";
inline constexpr std::string_view MODEL_NOT_LOADED = "modelo não carregado";
inline constexpr std::string_view UNKNOWN_COMMAND = "comando desconhecido: ";

// Model load (TranslatorError::Unavailable).
inline constexpr std::string_view MODEL_NOT_DOWNLOADED = "tradutor local nao baixado";
inline constexpr std::string_view STEP_LOAD_MODEL = "carregar modelo local: ";

// Translation (TranslatorError::Failed).
inline constexpr std::string_view STEP_CREATE_CONTEXT = "criar contexto: ";
inline constexpr std::string_view STEP_TOKENIZE = "tokenizar: ";
inline constexpr std::string_view STEP_BATCH_ADD = "batch add: ";
inline constexpr std::string_view STEP_DECODE_PROMPT = "decode do prompt: ";
inline constexpr std::string_view STEP_BATCH_ADD_GEN = "batch add (gen): ";
inline constexpr std::string_view STEP_DECODE_GEN = "decode (gen): ";
inline constexpr std::string_view EMPTY_RESULT = "modelo local devolveu vazio";

// "prompt grande demais: <n> tokens (máximo <max>)": a prompt that does not fit
// the context is refused before it reaches the decoder.
[[nodiscard]] std::string prompt_too_long(std::size_t prompt_tokens, std::size_t max_tokens);

// "prompt grande demais: mais de <max> tokens (máximo <max>)": a prompt so long
// in bytes that it cannot fit, refused without being tokenized.
[[nodiscard]] std::string prompt_too_long_uncounted(std::size_t max_tokens);

// `step` followed by `cause`.
[[nodiscard]] std::string at_step(std::string_view step, std::string_view cause);

}  // namespace ombrit::mt::messages
