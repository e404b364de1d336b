// LocalTranslator: the loaded GGUF translation model and the two operations on
// it, load (with the one-time back-end initialisation) and translate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "llama_binding.h"
#include "prompt_limit.h"
#include "translate_request.h"
#include "translator_error.h"

namespace ombrit::mt {

inline constexpr std::uint32_t CONTEXT_TOKENS = 2048;     // n_ctx of each translation
inline constexpr std::int32_t MIN_BATCH_TOKENS = 512;     // least batch capacity
inline constexpr std::int32_t MAX_GENERATED_TOKENS = 128;
inline constexpr std::int32_t PENALTY_LAST_N = 64;        // recorded tokens
inline constexpr float REPEAT_PENALTY = 1.3f;

// Initialises llama.cpp's back end and silences llama.cpp's and ggml's logs,
// once per process; later calls return at once. Never released.
void ensure_llama_backend();

class LocalTranslator {
 public:
  // Runs the GPU probe (layer count 1000 or 0), refuses a path that does not
  // exist (symbolic links followed; empty or NUL-holding paths included) with
  // "tradutor local nao baixado", opens the file if it is a regular one,
  // initialises the back end, then loads the model from the open file (and,
  // for a model in parts, from the other parts, opened the same way): llama.cpp
  // never opens the path itself. Anything but a regular file, or a file
  // llama.cpp loads no model from, fails with NULL_RESULT at
  // STEP_LOAD_MODEL. Every error is TranslatorError::Unavailable.
  [[nodiscard]] static std::expected<LocalTranslator, TranslatorError> load(std::string_view path);

  // One translation on a fresh context of CONTEXT_TOKENS positions: prompt,
  // greedy generation behind a repetition penalty (at most
  // MAX_GENERATED_TOKENS), clean-up, then the timing line (and the cap line)
  // on standard error. A prompt longer than the model's prompt byte limit is
  // refused before it is tokenized. Every error is TranslatorError::Failed.
  // Reads only `texto`, `de` and `para`.
  [[nodiscard]] std::expected<std::string, TranslatorError> translate(
      const TranslateRequest& request) const;

 private:
  explicit LocalTranslator(llama::Model model)
      : model_(std::move(model)),
        prompt_byte_limit_(prompt_byte_limit(llama::vocabulary_shape(model_), CONTEXT_TOKENS)) {}
  llama::Model model_;
  // A longer prompt has more than CONTEXT_TOKENS tokens (prompt_limit.h).
  std::size_t prompt_byte_limit_;
};

}  // namespace ombrit::mt
