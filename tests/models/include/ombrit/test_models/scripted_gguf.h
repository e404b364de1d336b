// Scripted GGUF translation model for tests: a tiny llama-architecture model whose greedy output
// after the Gemma-format prompt is fixed by a script.
//
// How it works: one transformer block with all weights zero, so the hidden state at the output is
// the one-hot embedding of the current token; output.weight maps each token to exactly one
// successor. The next token is therefore a function of the current token only. The prompt sent by
// ombrit-mt ("<start_of_turn>user\n" ... "<start_of_turn>model\n") tokenizes with its turn markers
// as single control tokens and ends on the byte token <0x0A>, whose successor is the first piece of
// the script. Every scripted token keeps a large positive logit of 50 (all others are 0), so greedy
// sampling behind llama.cpp's repetition penalty (which divides positive logits) still follows it.
// A piece may name a runner-up: a second successor with a lower logit, which greedy sampling takes
// once a repetition penalty has pushed the scripted successor below it (with penalty p, a
// successor in the penalty window scores 50 / p).
//
// Vocabulary (SentencePiece, "llama" tokenizer): 0 <unk> (UNKNOWN), 1 <s>, 2 </s>,
// 3 <start_of_turn>, 4 <end_of_turn> (CONTROL; <s> is BOS and is added to prompts), 5..260 the
// byte tokens <0x00>..<0xFF> (BYTE), then a few fixed "▁word" tokens, then the script's own tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrit::test_models {

// One generated token of a script. Every piece is its own token: a token can occur only once in a
// script, since its successor is unique (a word text twice, or the same byte twice, is rejected;
// use a byte token for one occurrence and a word token for the other, as for a pair of quotes).
struct ScriptPiece {
  enum class Kind {
    word,     // a NORMAL token; text is the rendered text (a blank becomes "▁" in the vocabulary)
    byte,     // the byte token <0xXX>; renders as that one byte
    control,  // a CONTROL token (renders as nothing with special-token rendering off); an existing
              // special (<s>, <start_of_turn>) is reused, any other text becomes a new token.
              // It must not be an end-of-generation text (<end_of_turn>, </s>, <eos>, ...).
  };
  // A second successor of this piece: `piece` indexes the script's pieces (or is `end_of_turn`
  // for <end_of_turn>), `logit` lies strictly between 0 and the scripted successor's 50.
  struct RunnerUp {
    static constexpr std::size_t end_of_turn = static_cast<std::size_t>(-1);
    std::size_t piece = end_of_turn;
    float logit = 0.0f;
  };

  Kind kind = Kind::word;
  std::string text;   // word and control
  std::uint8_t value = 0;  // byte
  std::optional<RunnerUp> runner_up;

  static ScriptPiece word(std::string text) { return {Kind::word, std::move(text), 0, {}}; }
  static ScriptPiece byte(std::uint8_t b) { return {Kind::byte, {}, b, {}}; }
  static ScriptPiece control(std::string text) { return {Kind::control, std::move(text), 0, {}}; }

  [[nodiscard]] ScriptPiece with_runner_up(std::size_t piece, float logit) && {
    runner_up = RunnerUp{piece, logit};
    return std::move(*this);
  }
};

// One byte token per byte of `bytes` (e.g. a 4-byte emoji as 4 byte tokens).
[[nodiscard]] std::vector<ScriptPiece> byte_pieces(std::string_view bytes);

// What follows the last piece.
enum class ScriptEnd {
  end_of_turn,      // <end_of_turn>: end of generation (Gemma's end-of-turn marker)
  end_of_sequence,  // </s>: end of generation (the vocabulary's EOS)
  loop,             // back to pieces[loop_to]: generation runs on until the caller's token cap
};

struct GenerationScript {
  std::vector<ScriptPiece> pieces;  // may be empty (then the first generated token is the end)
  ScriptEnd end = ScriptEnd::end_of_turn;
  std::size_t loop_to = 0;  // for ScriptEnd::loop: index into pieces
};

// Token ids of a written model, for tests that check ids rather than text.
struct ScriptedTokens {
  std::int32_t n_vocab = 0;
  std::int32_t bos = 1, eos = 2, start_of_turn = 3, end_of_turn = 4;
  std::int32_t newline = 5 + 0x0A;          // <0x0A>: the last token of the prompt
  std::vector<std::int32_t> pieces;         // the script's pieces, in order
  std::int32_t end = 4;                     // the token after the last piece
};

// The id of the byte token <0xXX> in every scripted model.
[[nodiscard]] constexpr std::int32_t byte_token_id(std::uint8_t b) { return 5 + b; }

// The size of a scripted model. The default is the smallest that carries the script: an
// embedding as wide as the vocabulary (rounded up to 64), one block, a feed-forward width of 64.
// A larger one costs llama.cpp the work of a real model of its size and generates the same text:
// every weight beyond the smallest model's is zero, so each extra block adds nothing to the
// residual stream. For benchmarks in which the engine's own work has to dominate.
struct ScriptedModelSize {
  std::int64_t min_embd = 0;  // the embedding is at least this wide (rounded up to a multiple of 64)
  std::int64_t n_ff = 64;     // feed-forward width of every block
  std::int64_t n_layer = 1;   // blocks
};

// Writes the model to `path` (overwriting it). Throws std::invalid_argument for a script that
// cannot be expressed (a repeated token, the byte 0x0A, a word containing a line feed, an empty
// word, loop_to out of range or a loop without pieces, an end-of-generation control text, a
// runner-up out of range, equal to the scripted successor or with a logit outside (0, 50)) or a
// size without a block or feed-forward width, and std::runtime_error when the file cannot be
// written. Deterministic: the same script and size give the same bytes. At the default size the
// file is about 1-3 MB; it grows with 4 * (4 * embd^2 + 3 * embd * n_ff) bytes per block.
ScriptedTokens write_scripted_gguf(const std::filesystem::path& path, const GenerationScript& script,
                                   const ScriptedModelSize& size = {});

// The rendered bytes of `count` generated tokens of the script (control tokens render as
// nothing), stopping early at the end token; runner-ups are ignored (no penalty). `count` is the caller's token cap.
[[nodiscard]] std::string scripted_text(const GenerationScript& script, std::size_t count);

// The number of tokens generated before the end token (the end not counted), at most `cap`.
[[nodiscard]] std::size_t scripted_token_count(const GenerationScript& script, std::size_t cap);

}  // namespace ombrit::test_models
