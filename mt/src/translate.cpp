// LocalTranslator::translate: prompt, generation, clean-up and timing log.
#include <chrono>

#include "clean_output.h"
#include "language_name.h"
#include "local_translator.h"
#include "messages.h"
#include "piece_decoder.h"
#include "prompt.h"
#include "timing_log.h"

namespace ombrit::mt {
namespace {

// Every error returned by translate is of kind Failed, whether it comes from a llama.cpp call or
// from a size check.
TranslatorError failed(std::string message) {
  return TranslatorError{TranslatorError::Failed, std::move(message)};
}

// The message names the step that failed, followed by the text of the llama.cpp error.
TranslatorError failed_at(std::string_view step, const llama::LlamaError& cause) {
  return failed(messages::at_step(step, cause.text));
}

}  // namespace

std::expected<std::string, TranslatorError> LocalTranslator::translate(
    const TranslateRequest& request) const {
  // The clock starts before the prompt is built, so the logged time covers tokenizing, prompt
  // decoding, generation and clean-up.
  const auto start = std::chrono::steady_clock::now();
  const std::string_view target_language = language_name(request.para);
  // Tokenizing takes time that grows faster than the prompt (minutes for a
  // megabyte), so a prompt that certainly does not fit is refused before it is
  // even built. One holding NUL (only the name and the text can) goes on to the
  // tokenizer, which reports the NUL without tokenizing.
  if (prompt_size(target_language, request.texto) > prompt_byte_limit_ &&
      target_language.find('\0') == std::string_view::npos &&
      request.texto.find('\0') == std::string_view::npos) {
    return std::unexpected(failed(messages::prompt_too_long_uncounted(CONTEXT_TOKENS)));
  }
  const std::string prompt = build_prompt(target_language, request.texto);

  llama::ContextParams context_params;
  context_params.set_n_ctx(CONTEXT_TOKENS);
  ensure_llama_backend();
  auto context = llama::Context::create(model_, context_params);
  if (!context) return std::unexpected(failed_at(messages::STEP_CREATE_CONTEXT, context.error()));

  // add_special lets the tokenizer add the model's own special start tokens. parse_special makes
  // special-token text inside the prompt become special tokens instead of plain text.
  auto tokens = llama::tokenize(model_, prompt, /*add_special=*/true, /*parse_special=*/true);
  if (!tokens) return std::unexpected(failed_at(messages::STEP_TOKENIZE, tokens.error()));
  const std::size_t n = tokens->size();
  // More tokens than positions would end the process inside llama_decode.
  if (n > CONTEXT_TOKENS) return std::unexpected(failed(messages::prompt_too_long(n, CONTEXT_TOKENS)));
  const auto n_prompt = static_cast<std::int32_t>(n);

  // The batch fits the whole prompt but is never smaller than MIN_BATCH_TOKENS. The same batch is
  // cleared and reused for every one-token step of generation. The prompt takes positions 0 to n-1
  // of sequence 0.
  llama::Batch batch(std::max(n_prompt, MIN_BATCH_TOKENS), 1);
  for (std::int32_t i = 0; i < n_prompt; ++i) {
    // Only the last prompt token asks for logits, because the first sample needs only the
    // distribution after the whole prompt.
    auto added = batch.add((*tokens)[static_cast<std::size_t>(i)], i, 0, i == n_prompt - 1);
    if (!added) return std::unexpected(failed_at(messages::STEP_BATCH_ADD, added.error()));
  }
  if (auto decoded = context->decode(batch); !decoded) {
    return std::unexpected(failed_at(messages::STEP_DECODE_PROMPT, decoded.error()));
  }

  llama::Sampler sampler = llama::Sampler::chain(/*perf=*/true);
  // The repeat penalty looks at the last PENALTY_LAST_N tokens, with the frequency and presence
  // penalties at zero. Greedy then takes the highest-scoring token, so the same prompt always
  // yields the same tokens.
  sampler.add(llama::Sampler::penalties(model_.vocab_size(), PENALTY_LAST_N, REPEAT_PENALTY, 0.0f, 0.0f));
  sampler.add(llama::Sampler::greedy());
  PieceDecoder decoder;
  std::string raw;
  std::int32_t generated = 0;
  llama_pos next_pos = n_prompt;

  while (true) {
    // batch.size() - 1 is the last slot of the batch, the only one with logits. On the first pass
    // that is the last prompt token; after that it is the single token just decoded.
    const llama_token token = sampler.sample(*context, batch.size() - 1);
    sampler.accept(token);
    // The end-of-generation token is not turned into text, not decoded into the context and not
    // counted in generated.
    if (llama::is_end_of_generation(model_, token)) break;
    if (auto piece = llama::token_to_piece(model_, token, /*special=*/false, /*lstrip=*/0)) {
      // If a token has no piece, no text is added, but the token still goes into the context
      // below.
      decoder.decode(*piece, raw);
    }
    batch.clear();
    if (auto added = batch.add(token, next_pos, 0, true); !added) {
      return std::unexpected(failed_at(messages::STEP_BATCH_ADD_GEN, added.error()));
    }
    if (auto decoded = context->decode(batch); !decoded) {
      return std::unexpected(failed_at(messages::STEP_DECODE_GEN, decoded.error()));
    }
    ++next_pos;
    // generated reaches the cap only through this break, because the end-of-generation break comes
    // before the increment. The cap warning below relies on that.
    if (++generated == MAX_GENERATED_TOKENS) break;
  }

  std::string cleaned = clean_output(raw);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The timing line is written before the emptiness check, so a translation that fails as empty
  // still logs its counts and time.
  write_diagnostic(timing_line(request.de, request.para, n, generated,
                               static_cast<std::uint64_t>(elapsed_ms)));
  if (generated == MAX_GENERATED_TOKENS) write_diagnostic(cap_line(MAX_GENERATED_TOKENS));

  // An output that is empty after clean-up is reported as an error, not returned as an empty
  // translation.
  if (cleaned.empty()) return std::unexpected(failed(std::string(messages::EMPTY_RESULT)));
  return cleaned;
}

}  // namespace ombrit::mt
