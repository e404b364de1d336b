// The llama.cpp binding layer: the one place through which ombrit-mt calls
// llama.cpp and ggml. It owns every handle llama.cpp hands out (one RAII owner
// per handle type: model, context, batch, sampler), and turns each C return
// convention into std::expected with the fixed texts of llama_errors.h.
//
// Model load and context creation require the back end to be initialised
// (backend_init) first; the caller guarantees it.
#pragma once

#include <llama.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_list.h"
#include "prompt_limit.h"
#include "llama_errors.h"

namespace ombrit::mt::llama {

// --- Back end ---------------------------------------------------------------

// Runs llama.cpp's back-end initialisation once per process, guarded by a flag
// set by compare-and-swap; a second call fails with BACKEND_ALREADY_INITIALISED
// and does nothing. The back end is never released.
[[nodiscard]] std::expected<void, LlamaError> backend_init();

// Makes an assertion inside ggml end the process with its message as one line
// on standard error (no debugger started, nothing on standard output), and an
// uncaught exception with the standard library's report. Run once at start-up.
void install_fault_handlers();

// Installs a do-nothing log callback in llama.cpp, which also installs it as
// ggml's: from now on neither library's log reaches standard error.
void silence_logs();

// --- Model ------------------------------------------------------------------

// llama.cpp's default model parameters, with no device list and no overrides.
class ModelParams {
 public:
  ModelParams();
  // Stores `layers` in llama.cpp's signed field, saturating at INT32_MAX.
  void set_gpu_layers(std::uint32_t layers);
  [[nodiscard]] const llama_model_params& raw() const { return params_; }

 private:
  llama_model_params params_;
};

class Model {
 public:
  // Loads a GGUF file. NULL_RESULT when llama.cpp returns no model; a path
  // holding NUL fails with nul_byte_text. llama.cpp opens `path` itself; for
  // a model in parts it derives the other parts' names from it (split_paths).
  [[nodiscard]] static std::expected<Model, LlamaError> load(std::string_view path,
                                                            const ModelParams& params);
  // Loads a model stored in parts, `paths` naming them in part order
  // (llama_model_load_from_splits): llama.cpp opens exactly these names and
  // checks each part's number. NULL_RESULT when llama.cpp returns no model or
  // `paths` is empty; a path holding NUL fails with nul_byte_text.
  [[nodiscard]] static std::expected<Model, LlamaError> load_parts(std::span<const std::string> paths,
                                                                  const ModelParams& params);

  [[nodiscard]] llama_model* get() const { return model_.get(); }
  [[nodiscard]] const llama_vocab* vocab() const { return llama_model_get_vocab(model_.get()); }
  [[nodiscard]] std::int32_t vocab_size() const { return llama_vocab_n_tokens(vocab()); }

 private:
  struct Free {
    void operator()(llama_model* model) const { llama_model_free(model); }
  };
  explicit Model(llama_model* model) : model_(model) {}
  std::unique_ptr<llama_model, Free> model_;
};

// --- Models in parts ------------------------------------------------------------

// The GGUF key "split.count" of the file `path` names, read the way llama.cpp
// reads it (an unsigned 16-bit value; ggml's GGUF reader, metadata only, no
// tensor data). 0 when the key is missing or of another type, or the file
// cannot be read as GGUF.
[[nodiscard]] std::uint16_t gguf_split_count(const std::string& path);

// The names of the `count` parts of a model whose first part is named
// `first_part`, "<prefix>-00001-of-<count>.gguf" to
// "<prefix>-<count>-of-<count>.gguf" (five digits each), derived by llama.cpp's
// own llama_split_prefix and llama_split_path, as llama.cpp derives them when
// it loads `first_part` by name. Nothing when `first_part` is not named that
// way or `count` is below 2.
[[nodiscard]] std::optional<std::vector<std::string>> split_paths(std::string_view first_part,
                                                                  std::uint16_t count);

// --- Context ----------------------------------------------------------------

// llama.cpp's default context parameters.
class ContextParams {
 public:
  ContextParams();
  void set_n_ctx(std::uint32_t n_ctx) { params_.n_ctx = n_ctx; }
  [[nodiscard]] const llama_context_params& raw() const { return params_; }

 private:
  llama_context_params params_;
};

class Batch;

// A context borrows its model: the model must outlive it.
class Context {
 public:
  // NULL_REFERENCE when llama.cpp returns no context.
  [[nodiscard]] static std::expected<Context, LlamaError> create(const Model& model,
                                                                const ContextParams& params);
  // llama_decode; a non-zero result becomes decode_error_text.
  [[nodiscard]] std::expected<void, LlamaError> decode(const Batch& batch);
  [[nodiscard]] llama_context* get() const { return context_.get(); }

 private:
  struct Free {
    void operator()(llama_context* context) const { llama_free(context); }
  };
  explicit Context(llama_context* context) : context_(context) {}
  std::unique_ptr<llama_context, Free> context_;
};

// --- Batch ------------------------------------------------------------------

// A token batch of fixed capacity (no embeddings).
class Batch {
 public:
  Batch(std::int32_t capacity, std::int32_t n_seq_max);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Appends one entry for sequence `seq_id`; insufficient_space_text when full.
  [[nodiscard]] std::expected<void, LlamaError> add(llama_token token, llama_pos pos,
                                                    llama_seq_id seq_id, bool logits);
  // No entries, no logits requested.
  void clear() { batch_.n_tokens = 0; }
  [[nodiscard]] std::int32_t size() const { return batch_.n_tokens; }
  [[nodiscard]] const llama_batch& raw() const { return batch_; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

// --- Samplers ---------------------------------------------------------------

class Sampler {
 public:
  // An empty chain; `perf` turns its performance counters on.
  [[nodiscard]] static Sampler chain(bool perf);
  [[nodiscard]] static Sampler penalties(std::int32_t n_vocab, std::int32_t last_n, float repeat,
                                         float freq, float present);
  [[nodiscard]] static Sampler greedy();

  // Only for a chain: the chain takes `sampler` over and frees it with itself.
  void add(Sampler sampler);
  // Applies the sampler to the logits of batch entry `idx`, records the chosen
  // token (accept) and returns it.
  [[nodiscard]] llama_token sample(const Context& context, std::int32_t idx);
  // Records `token` in the history of every member.
  void accept(llama_token token);

 private:
  struct Free {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
  };
  explicit Sampler(llama_sampler* sampler) : sampler_(sampler) {}
  std::unique_ptr<llama_sampler, Free> sampler_;
};

// --- Vocabulary ---------------------------------------------------------------

// Tokenises `text` (handed over NUL-terminated). First offers room for
// max(bytes/2 + (add_special ? 1 : 0), 8) tokens and retries once with the
// exact count llama.cpp asks for. Errors: nul_byte_text for a NUL in `text`,
// NUMBER_TOO_LARGE when its length or the token count exceeds INT32_MAX.
[[nodiscard]] std::expected<std::vector<llama_token>, LlamaError> tokenize(
    const Model& model, const std::string& text, bool add_special, bool parse_special);

// The bytes of `token`'s text. Offers 8 bytes first, then exactly as many as
// llama.cpp asks for; NO_PIECE when llama.cpp yields no bytes (for instance a
// control token with `special` off).
[[nodiscard]] std::expected<std::string, LlamaError> token_to_piece(const Model& model,
                                                                   llama_token token,
                                                                   bool special,
                                                                   std::int32_t lstrip);

[[nodiscard]] bool is_end_of_generation(const Model& model, llama_token token);

// The model's tokenizer family, its longest stored token text and whether a
// token strips white space (lstrip or rstrip). One pass over the vocabulary.
// A stored text is measured up to its first NUL: a token whose text holds a NUL
// never matches a prompt, which cannot hold one.
[[nodiscard]] VocabularyShape vocabulary_shape(const Model& model);

// --- Devices ------------------------------------------------------------------

// Every device of ggml's registry, in registry order, CPU devices included.
[[nodiscard]] std::vector<BackendDevice> list_backend_devices();

}  // namespace ombrit::mt::llama
