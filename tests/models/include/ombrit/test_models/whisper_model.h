// Tiny whisper.cpp models for tests, written in whisper.cpp's legacy ggml file layout.
//
// Layout (all little-endian): magic 0x67676d6c; eleven int32 hyper-parameters (n_vocab,
// n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
// n_text_layer, n_mels, ftype; whisper's 51865, 1500, 448 and 80 for the vocabulary, contexts and
// mel bands unless WhisperModelOptions says otherwise, the same width on both sides); the mel
// filters (int32 n_mels, int32 201, n_mels x 201 float32); the vocabulary (int32 count, then per
// token a uint32 length and its bytes; shorter than n_vocab, the loader names the rest, special
// tokens included); then every tensor whisper.cpp's loader creates for that header, each as int32
// n_dims, int32 name length, int32 type (0 f32, 1 f16), int32 ne[n_dims], the name and the data;
// then the caller's trailing bytes, if any. With ftype 1 the tensors of two or more dimensions are
// f16 except the two conv biases and the two positional embeddings; with ftype 0 every tensor is
// f32. One-dimensional tensors are always f32.
//
// The weights are deterministic pseudo-random numbers (the same options give the same bytes).
// Plain C++: needs neither whisper.cpp nor ggml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrit::test_models {

// Width, attention heads and blocks (each of the encoder and the decoder) of a generated model;
// WhisperModelOptions can give either side heads and blocks of its own.
struct WhisperModelSize {
  std::int32_t n_state = 64;
  std::int32_t n_head = 1;
  std::int32_t n_layer = 1;

  // The test models: about 7.5 MB.
  static constexpr WhisperModelSize tiny() { return {}; }
  // The sizes of whisper's "base" model (about 148 MB): large enough that the engine's own work
  // dominates a run, for benchmarks.
  static constexpr WhisperModelSize base() { return {512, 8, 6}; }
};

// The file types whisper.cpp's converter writes (ggml_ftype's values).
enum class WhisperFtype : std::int32_t {
  all_f32 = 0,     // every tensor f32, the conv weights included
  mostly_f16 = 1,  // the matrices and the conv weights f16
};

struct WhisperModelOptions {
  std::uint64_t seed = 1;
  WhisperModelSize size = WhisperModelSize::tiny();

  // Hyper-parameters. The file holds every tensor they imply, so the data grows with them (a
  // decoder.positional_embedding of n_state x n_text_ctx f32, a token embedding of n_state x
  // n_vocab, a conv1 weight of 3 x n_mels x n_state and mel filters of n_mels x 201 f32).
  std::int32_t n_vocab = 51865;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_mels = 80;
  // Heads and blocks of the encoder (audio) and of the decoder (text), when they differ from
  // `size`'s; both sides have `size.n_state`, as whisper.cpp requires. Zero blocks is allowed.
  std::optional<std::int32_t> n_audio_head = std::nullopt;
  std::optional<std::int32_t> n_audio_layer = std::nullopt;
  std::optional<std::int32_t> n_text_head = std::nullopt;
  std::optional<std::int32_t> n_text_layer = std::nullopt;
  WhisperFtype ftype = WhisperFtype::mostly_f16;

  // The token texts in id order, in place of the default vocabulary (the 256 byte tokens in GPT-2's
  // order, the blank at 220, then " olá", " mundo", " the" and " hello"). Empty: a count of 0.
  std::optional<std::vector<std::string>> vocabulary = std::nullopt;

  // When set, the decoder repeats this token text forever ("olá olá olá ..." for " olá"), whatever
  // the audio: decoder.ln.weight = 0 and decoder.ln.bias = v make the final hidden state v at every
  // position, and the token's embedding is a large multiple of v, so it wins every step. The text
  // is a whisper token text: a leading blank marks a word start. It is appended to the vocabulary
  // when the vocabulary does not hold it.
  std::optional<std::string> repeating_word = std::nullopt;

  // Written after the last tensor.
  std::string trailing_bytes = {};

  // The weight matrices and conv weights are left as holes in the file: they read back as zeros
  // and take no disk space, so a model of gigabytes costs a few megabytes (not with a repeating
  // word).
  bool weight_holes = false;
};

// Token ids of a written model, as whisper.cpp's loader maps the texts (a text written twice
// names its last id).
struct WhisperModelTokens {
  std::optional<std::int32_t> blank;      // the token " " (looked up by blank suppression), if any
  std::optional<std::int32_t> repeating;  // the repeating word's token, when configured
};

// Writes the model to `path` (overwriting it). Throws std::runtime_error when the file cannot be
// written and std::invalid_argument for options that make no consistent model: a width or head
// count that is not positive, a width that is not a multiple of a side's head count, a negative
// block count, a vocabulary size, context or mel band count that is not positive, an ftype other
// than the two above, an empty repeating word, a repeating word with weight holes, or more token
// texts than n_vocab.
WhisperModelTokens write_whisper_model(const std::filesystem::path& path, const WhisperModelOptions& options = {});

}  // namespace ombrit::test_models
