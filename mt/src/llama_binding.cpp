// llama.cpp and ggml calls, each result turned into a value or a LlamaError.
#include "llama_binding.h"

#include <ggml-backend.h>
#include <gguf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "ombrit/sidecar/process_guard.h"
#include "utf_stream_decoders.h"

namespace ombrit::mt::llama {
namespace {

// A process-wide flag lets llama_backend_init run at most once. The compare-exchange makes any
// later call, from any thread, fail with BACKEND_ALREADY_INITIALISED. The flag is set before init
// runs.
std::atomic<bool> g_backend_initialised{false};

void discard_log(ggml_log_level /*level*/, const char* /*text*/, void* /*user_data*/) {}

// This is the ceiling for sizes handed to llama.cpp as int32. It clamps the GPU layer count and
// rejects text too long to tokenize.
constexpr std::size_t kMaxInt32 = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

LlamaError error(std::string text) { return LlamaError{std::move(text)}; }
LlamaError error(std::string_view text) { return LlamaError{std::string(text)}; }

// A null pointer, such as a missing device name or registry, becomes an empty string. Anything
// else goes through decode_utf8_lossy.
std::string text_of(const char* c_string) {
  return c_string == nullptr ? std::string() : decode_utf8_lossy(c_string);
}

}  // namespace

std::expected<void, LlamaError> backend_init() {
  bool expected = false;
  if (!g_backend_initialised.compare_exchange_strong(expected, true)) {
    return std::unexpected(error(BACKEND_ALREADY_INITIALISED));
  }
  llama_backend_init();
  return {};
}

void install_fault_handlers() {
  ggml_set_abort_callback(write_engine_fault_line);
  restore_default_terminate_handler();
}

void silence_logs() { llama_log_set(discard_log, nullptr); }

ModelParams::ModelParams() : params_(llama_model_default_params()) {}

void ModelParams::set_gpu_layers(std::uint32_t layers) {
  // The clamp comes before the cast so a count above INT32_MAX never turns negative. For example
  // 4,000,000,000 becomes 2,147,483,647.
  params_.n_gpu_layers = static_cast<std::int32_t>(std::min<std::uint32_t>(layers, kMaxInt32));
}

std::expected<Model, LlamaError> Model::load(std::string_view path, const ModelParams& params) {
  // The C API needs a NUL-terminated path, so an embedded NUL would quietly cut it short. Such a
  // path is rejected with the NUL's offset, so "a\0b" gives nul_byte_text(1).
  if (const std::size_t nul = path.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(error(nul_byte_text(nul)));
  }
  const std::string c_path(path);
  llama_model* model = llama_model_load_from_file(c_path.c_str(), params.raw());
  if (model == nullptr) return std::unexpected(error(NULL_RESULT));
  return Model(model);
}

std::expected<Model, LlamaError> Model::load_parts(std::span<const std::string> paths,
                                                   const ModelParams& params) {
  // An empty list is reported as NULL_RESULT, the same as a failed load, without calling
  // llama.cpp. The c_paths point into the strings of `paths`, which outlive the load call.
  if (paths.empty()) return std::unexpected(error(NULL_RESULT));
  std::vector<const char*> c_paths;
  c_paths.reserve(paths.size());
  for (const std::string& path : paths) {
    if (const std::size_t nul = path.find('\0'); nul != std::string::npos) {
      return std::unexpected(error(nul_byte_text(nul)));
    }
    c_paths.push_back(path.c_str());
  }
  llama_model* model = llama_model_load_from_splits(c_paths.data(), c_paths.size(), params.raw());
  if (model == nullptr) return std::unexpected(error(NULL_RESULT));
  return Model(model);
}

// Only the metadata is read (no_alloc). The result is 0 for a path with a NUL, an unreadable file,
// no "split.count" key, or a key that is not uint16, so 0 cannot tell these cases apart.
std::uint16_t gguf_split_count(const std::string& path) {
  if (path.find('\0') != std::string::npos) return 0;
  struct Free {
    void operator()(gguf_context* context) const { gguf_free(context); }
  };
  // The unique_ptr frees the gguf context on every return after a successful init.
  const std::unique_ptr<gguf_context, Free> metadata(
      gguf_init_from_file(path.c_str(), gguf_init_params{/*no_alloc=*/true, /*ctx=*/nullptr}));
  if (!metadata) return 0;
  const std::int64_t key = gguf_find_key(metadata.get(), "split.count");
  if (key < 0 || gguf_get_kv_type(metadata.get(), key) != GGUF_TYPE_UINT16) return 0;
  return gguf_get_val_u16(metadata.get(), key);
}

std::optional<std::vector<std::string>> split_paths(std::string_view first_part, std::uint16_t count) {
  // A count below 2 needs no list of parts and gives nullopt.
  if (count < 2 || first_part.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string first(first_part);
  std::vector<char> prefix(first.size() + 1);
  const std::int32_t prefix_size = llama_split_prefix(prefix.data(), prefix.size(), first.c_str(), 0, count);
  // A non-positive size means llama_split_prefix could take no prefix from first_part for part 0
  // of `count`. The prefix buffer holds the whole name plus a NUL.
  if (prefix_size <= 0) return std::nullopt;
  // "-NNNNN-of-NNNNN.gguf" and the terminating NUL.
  std::vector<char> name(static_cast<std::size_t>(prefix_size) + 21);
  std::vector<std::string> paths;
  paths.reserve(count);
  // Parts are numbered from 0, and a single failed name drops the whole list rather than returning
  // only some of the parts.
  for (std::int32_t part = 0; part < count; ++part) {
    const std::int32_t size = llama_split_path(name.data(), name.size(), prefix.data(), part, count);
    if (size <= 0) return std::nullopt;
    paths.emplace_back(name.data(), static_cast<std::size_t>(size));
  }
  return paths;
}

ContextParams::ContextParams() : params_(llama_context_default_params()) {}

std::expected<Context, LlamaError> Context::create(const Model& model, const ContextParams& params) {
  llama_context* context = llama_init_from_model(model.get(), params.raw());
  // A null context is reported as NULL_REFERENCE, unlike the NULL_RESULT that the model loads use.
  if (context == nullptr) return std::unexpected(error(NULL_REFERENCE));
  return Context(context);
}

std::expected<void, LlamaError> Context::decode(const Batch& batch) {
  const std::int32_t result = llama_decode(context_.get(), batch.raw());
  // Any non-zero result, positive or negative, is an error, and its text comes from
  // decode_error_text.
  if (result != 0) return std::unexpected(error(decode_error_text(result)));
  return {};
}

// embd is 0, so the batch carries token ids. capacity_ is kept because llama_batch does not record
// it and add needs it for its bound.
Batch::Batch(std::int32_t capacity, std::int32_t n_seq_max)
    : batch_(llama_batch_init(capacity, 0, n_seq_max)), capacity_(capacity) {}

Batch::~Batch() { llama_batch_free(batch_); }

std::expected<void, LlamaError> Batch::add(llama_token token, llama_pos pos, llama_seq_id seq_id,
                                           bool logits) {
  const std::int32_t i = batch_.n_tokens;
  // The token is appended at n_tokens, and a full batch is refused rather than written past its
  // arrays. Each token gets one sequence id in slot 0, and n_tokens moves only after every field
  // is set.
  if (i >= capacity_) {
    return std::unexpected(error(insufficient_space_text(static_cast<std::size_t>(capacity_))));
  }
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = seq_id;
  batch_.logits[i] = logits ? 1 : 0;
  batch_.n_tokens = i + 1;
  return {};
}

Sampler Sampler::chain(bool perf) {
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  // The perf flag is inverted into llama.cpp's no_perf.
  params.no_perf = !perf;
  return Sampler(llama_sampler_chain_init(params));
}

Sampler Sampler::penalties(std::int32_t n_vocab, std::int32_t last_n, float repeat, float freq,
                           float present) {
  return Sampler(llama_sampler_init_penalties(n_vocab, last_n, repeat, freq, present));
}

Sampler Sampler::greedy() { return Sampler(llama_sampler_init_greedy()); }

// The chain takes ownership of an added sampler, so release() stops the argument's handle from
// freeing it a second time.
void Sampler::add(Sampler sampler) { llama_sampler_chain_add(sampler_.get(), sampler.sampler_.release()); }

llama_token Sampler::sample(const Context& context, std::int32_t idx) {
  return llama_sampler_sample(sampler_.get(), context.get(), idx);
}

void Sampler::accept(llama_token token) { llama_sampler_accept(sampler_.get(), token); }

std::expected<std::vector<llama_token>, LlamaError> tokenize(const Model& model,
                                                              const std::string& text,
                                                              bool add_special,
                                                              bool parse_special) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(error(nul_byte_text(nul)));
  }
  if (text.size() > kMaxInt32) return std::unexpected(error(NUMBER_TOO_LARGE));
  const auto length = static_cast<std::int32_t>(text.size());

  // The first buffer guess is half the text's bytes, plus one when add_special is set, with at
  // least 8 slots. For example 100 bytes with add_special give 51 slots.
  std::vector<llama_token> tokens(
      std::max<std::size_t>(text.size() / 2 + (add_special ? 1 : 0), 8));
  auto run = [&] {
    return llama_tokenize(model.vocab(), text.c_str(), length, tokens.data(),
                          static_cast<std::int32_t>(tokens.size()), add_special, parse_special);
  };
  std::int32_t count = run();
  // A negative count is the needed size, negated. INT32_MIN cannot be negated, so it skips the
  // resize and fails, as does a second negative run.
  if (count < 0 && count != std::numeric_limits<std::int32_t>::min()) {
    tokens.resize(static_cast<std::size_t>(-count));
    count = run();
  }
  if (count < 0) return std::unexpected(error(NUMBER_TOO_LARGE));
  tokens.resize(static_cast<std::size_t>(count));
  return tokens;
}

std::expected<std::string, LlamaError> token_to_piece(const Model& model, llama_token token,
                                                      bool special, std::int32_t lstrip) {
  std::string piece(8, '\0');
  auto run = [&] {
    return llama_token_to_piece(model.vocab(), token, piece.data(),
                                static_cast<std::int32_t>(piece.size()), lstrip, special);
  };
  std::int32_t size = run();
  // A negative size is the needed length, negated through int64 so that INT32_MIN does not
  // overflow. The buffer starts at 8 bytes.
  if (size < 0) {
    piece.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(size)));
    size = run();
  }
  // A piece of zero bytes is also reported as NO_PIECE.
  if (size <= 0) return std::unexpected(error(NO_PIECE));
  piece.resize(static_cast<std::size_t>(size));
  return piece;
}

bool is_end_of_generation(const Model& model, llama_token token) {
  return llama_vocab_is_eog(model.vocab(), token);
}

VocabularyShape vocabulary_shape(const Model& model) {
  const llama_vocab* vocab = model.vocab();
  VocabularyShape shape;
  switch (llama_vocab_type(vocab)) {
    case LLAMA_VOCAB_TYPE_SPM: shape.tokenizer = VocabularyShape::Tokenizer::sentencepiece; break;
    case LLAMA_VOCAB_TYPE_BPE: shape.tokenizer = VocabularyShape::Tokenizer::bpe; break;
    default: shape.tokenizer = VocabularyShape::Tokenizer::other; break;
  }
  const std::int32_t n_tokens = llama_vocab_n_tokens(vocab);
  // Every token is visited once. longest_token_text is the longest text in bytes, and
  // strips_white_space is set if any token has LSTRIP or RSTRIP.
  for (llama_token token = 0; token < n_tokens; ++token) {
    const char* text = llama_vocab_get_text(vocab, token);
    if (text != nullptr) shape.longest_token_text = std::max(shape.longest_token_text, std::strlen(text));
    const unsigned attributes = llama_vocab_get_attr(vocab, token);
    if ((attributes & (LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP)) != 0) {
      shape.strips_white_space = true;
    }
  }
  return shape;
}

std::vector<BackendDevice> list_backend_devices() {
  std::vector<BackendDevice> devices;
  const std::size_t count = ggml_backend_dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    // Devices are listed in registry order with index set to their position i. Memory figures are
    // copied in bytes, and a null registry leaves backend empty.
    devices.push_back(BackendDevice{
        .name = text_of(props.name),
        .description = text_of(props.description),
        .backend = text_of(reg == nullptr ? nullptr : ggml_backend_reg_name(reg)),
        .index = i,
        .memory_total = props.memory_total,
        .memory_free = props.memory_free,
        .kind = device_kind_from_ggml_type(static_cast<int>(props.type)),
    });
  }
  return devices;
}

}  // namespace ombrit::mt::llama
