// Tiny whisper.cpp models for tests, written in whisper.cpp's legacy ggml file layout.
//
// Layout (all little-endian): magic 0x67676d6c; eleven int32 hyper-parameters (n_vocab 51865,
// n_audio_ctx 1500, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx 448, n_text_state,
// n_text_head, n_text_layer, n_mels 80, ftype 1; state, heads and layers as WhisperModelSize
// says, the same for the encoder and the decoder); the mel filters (int32 80,
// int32 201, 80 x 201 float32); the vocabulary (int32 count, then per token a uint32 length and its
// bytes; shorter than n_vocab, the loader names the rest, special tokens included); then the
// tensors, each as int32 n_dims, int32 name length, int32 type (0 f32, 1 f16), int32 ne[n_dims],
// the name and the data. Tensors of two or more dimensions are f16 except the two conv biases and
// the two positional embeddings (f32); one-dimensional tensors are f32.
//
// The weights are deterministic pseudo-random numbers (the same options give the same bytes).
// Plain C++: needs neither whisper.cpp nor ggml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ombrit::test_models {

// Width, attention heads and blocks (each of the encoder and the decoder) of a generated model.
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

struct WhisperModelOptions {
  std::uint64_t seed = 1;
  WhisperModelSize size = WhisperModelSize::tiny();
  // When set, the decoder repeats this token text forever ("olá olá olá ..." for " olá"), whatever
  // the audio: decoder.ln.weight = 0 and decoder.ln.bias = v make the final hidden state v at every
  // position, and the token's embedding is a large multiple of v, so it wins every step. The text
  // is a whisper token text: a leading blank marks a word start.
  std::optional<std::string> repeating_word;
};

// Token ids of a written model.
struct WhisperModelTokens {
  std::int32_t blank = 220;              // the token " " (looked up by blank suppression)
  std::optional<std::int32_t> repeating;  // the repeating word's token, when configured
};

// Writes the model to `path` (overwriting it). Throws std::runtime_error when the file cannot be
// written and std::invalid_argument for an empty repeating word or a size whose state is not a
// positive multiple of its (positive) head count or that has no layer.
WhisperModelTokens write_whisper_model(const std::filesystem::path& path, const WhisperModelOptions& options = {});

}  // namespace ombrit::test_models
