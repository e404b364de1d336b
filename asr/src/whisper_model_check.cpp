// The whisper.cpp model file check: the file's layout as whisper_model_load
// reads it, walked with positioned reads and checked against what the loader
// and the later runs rely on.
#include "whisper_model_check.h"

#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ombrit::asr {
namespace {

// Mel filters span the bins of whisper.cpp's fixed 400-point FFT.
constexpr std::int32_t kFftBins = 1 + WHISPER_N_FFT / 2;
// whisper.cpp numbers its special tokens up to "begin timestamps" at 50363
// for English-only vocabularies (multilingual ones move them to n_vocab -
// 1500) and indexes the logits, n_vocab wide, with them.
constexpr std::int32_t kLastFixedSpecialToken = 50363;
// A run fills the text context with its start tokens, up to half of it with
// the previous text, and decodes up to half of it less four tokens; below
// this it overruns its token batch (every real model has 448).
constexpr std::int32_t kMinTextContext = 16;
// The fewest bytes a tensor entry takes: n_dims, name length, type, one
// extent and a name of one byte.
constexpr std::uint64_t kMinTensorEntryBytes = 4 * 4 + 1;
// Longer than every name the loader knows (with a ten-digit layer number).
constexpr std::size_t kLongestTensorName = 64;

// Sequential reads at an offset of the file through a small buffer: headers
// and token lengths lie close together, tensor data is skipped without
// being read.
class FileCursor {
 public:
  FileCursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ == size_; }

  std::expected<void, ModelFault> skip(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(ModelFault::EndsEarly);
    pos_ += n;
    return {};
  }

  std::expected<void, ModelFault> read(void* out, std::size_t n) {
    if (n > remaining()) return std::unexpected(ModelFault::EndsEarly);
    if (pos_ < buf_pos_ || pos_ + n > buf_pos_ + buf_len_) {
      if (auto filled = fill(n); !filled) return filled;
    }
    std::memcpy(out, buf_.data() + (pos_ - buf_pos_), n);
    pos_ += n;
    return {};
  }

  template <typename T>
  std::expected<T, ModelFault> value() {
    T v{};
    if (auto r = read(&v, sizeof v); !r) return std::unexpected(r.error());
    return v;
  }

 private:
  // Loads the buffer from pos_ with at least `need` bytes (need <= buffer size).
  std::expected<void, ModelFault> fill(std::size_t need) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), remaining()));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ModelFault::NotReadable);
      if (n == 0) break;  // the file shrank since fstat
      got += static_cast<std::size_t>(n);
    }
    buf_pos_ = pos_;
    buf_len_ = got;
    if (got < need) return std::unexpected(ModelFault::EndsEarly);
    return {};
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::array<char, 4096> buf_{};
  std::uint64_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

// Saturating arithmetic: a sum of tensor sizes that overflows is certainly
// more than any file holds.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

struct HyperParameters {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
      n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// ggml_ftype_to_ggml_type, which aborts on a value it does not map.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q1_0: return GGML_TYPE_Q1_0;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_MXFP4: return GGML_TYPE_MXFP4;
    case GGML_FTYPE_MOSTLY_NVFP4: return GGML_TYPE_NVFP4;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
    case GGML_FTYPE_MOSTLY_IQ2_XS: return GGML_TYPE_IQ2_XS;
    case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
    case GGML_FTYPE_MOSTLY_IQ1_S: return GGML_TYPE_IQ1_S;
    case GGML_FTYPE_MOSTLY_IQ1_M: return GGML_TYPE_IQ1_M;
    case GGML_FTYPE_MOSTLY_IQ4_NL: return GGML_TYPE_IQ4_NL;
    case GGML_FTYPE_MOSTLY_IQ4_XS: return GGML_TYPE_IQ4_XS;
    case GGML_FTYPE_MOSTLY_IQ3_S: return GGML_TYPE_IQ3_S;
    case GGML_FTYPE_MOSTLY_IQ2_S: return GGML_TYPE_IQ2_S;
    default: return std::nullopt;
  }
}

// A type of ggml's table that still has a layout (removed types keep their
// slot with block size 0).
bool known_type(std::int32_t type) {
  return type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(static_cast<ggml_type>(type)) > 0;
}

// The tensors the loader creates, as whisper.cpp names and shapes them.
enum class Storage { F32, Weight, Conv };  // Weight: the file's type; Conv: F16 unless that is F32
enum class Extent { One, Three, State, State4, AudioCtx, TextCtx, Mels, Vocab };

struct TensorKind {
  std::string_view name;
  Storage storage;
  std::array<Extent, 3> ne;  // ggml order; unused trailing extents are One
};

constexpr TensorKind kEncoderTensors[] = {
    {"encoder.positional_embedding", Storage::F32, {Extent::State, Extent::AudioCtx, Extent::One}},
    {"encoder.conv1.weight", Storage::Conv, {Extent::Three, Extent::Mels, Extent::State}},
    {"encoder.conv1.bias", Storage::F32, {Extent::One, Extent::State, Extent::One}},
    {"encoder.conv2.weight", Storage::Conv, {Extent::Three, Extent::State, Extent::State}},
    {"encoder.conv2.bias", Storage::F32, {Extent::One, Extent::State, Extent::One}},
    {"encoder.ln_post.weight", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"encoder.ln_post.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
};
constexpr TensorKind kDecoderTensors[] = {
    {"decoder.positional_embedding", Storage::F32, {Extent::State, Extent::TextCtx, Extent::One}},
    {"decoder.token_embedding.weight", Storage::Weight, {Extent::State, Extent::Vocab, Extent::One}},
    {"decoder.ln.weight", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"decoder.ln.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
};
constexpr std::string_view kEncoderBlock = "encoder.blocks.";
constexpr std::string_view kDecoderBlock = "decoder.blocks.";
// Per layer; an encoder layer has the first 15, a decoder layer all 24.
constexpr TensorKind kLayerTensors[] = {
    {"mlp_ln.weight", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"mlp_ln.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"mlp.0.weight", Storage::Weight, {Extent::State, Extent::State4, Extent::One}},
    {"mlp.0.bias", Storage::F32, {Extent::State4, Extent::One, Extent::One}},
    {"mlp.2.weight", Storage::Weight, {Extent::State4, Extent::State, Extent::One}},
    {"mlp.2.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"attn_ln.weight", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"attn_ln.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"attn.query.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"attn.query.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"attn.key.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"attn.value.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"attn.value.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"attn.out.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"attn.out.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"cross_attn_ln.weight", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"cross_attn_ln.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"cross_attn.query.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"cross_attn.query.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"cross_attn.key.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"cross_attn.value.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"cross_attn.value.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
    {"cross_attn.out.weight", Storage::Weight, {Extent::State, Extent::State, Extent::One}},
    {"cross_attn.out.bias", Storage::F32, {Extent::State, Extent::One, Extent::One}},
};
constexpr std::size_t kEncoderLayerTensors = 15;
constexpr std::size_t kDecoderLayerTensors = std::size(kLayerTensors);

// What the loader expects of one tensor.
struct Expected {
  ggml_type type;
  std::array<std::int64_t, 3> ne;
  std::uint64_t bytes;  // ggml_nbytes of the loader's tensor: what it reads from the file
};

class TensorLayout {
 public:
  TensorLayout(const HyperParameters& h, ggml_type wtype) : h_(h), wtype_(wtype) {}

  std::uint64_t count() const {
    return std::size(kEncoderTensors) + std::size(kDecoderTensors) +
           kEncoderLayerTensors * static_cast<std::uint64_t>(h_.n_audio_layer) +
           kDecoderLayerTensors * static_cast<std::uint64_t>(h_.n_text_layer);
  }

  // Sum of the tensor sizes the loader allocates before it reads any.
  std::uint64_t total_bytes() const {
    std::uint64_t total = 0;
    for (const TensorKind& k : kEncoderTensors) total = add(total, expect(k).bytes);
    for (const TensorKind& k : kDecoderTensors) total = add(total, expect(k).bytes);
    std::uint64_t layer = 0;
    for (std::size_t i = 0; i < kEncoderLayerTensors; ++i) layer = add(layer, expect(kLayerTensors[i]).bytes);
    total = add(total, mul(layer, static_cast<std::uint64_t>(h_.n_audio_layer)));
    layer = 0;
    for (const TensorKind& k : kLayerTensors) layer = add(layer, expect(k).bytes);
    return add(total, mul(layer, static_cast<std::uint64_t>(h_.n_text_layer)));
  }

  // The slot (0 .. count()-1) and expectation of the tensor called `name`.
  std::optional<std::pair<std::uint64_t, Expected>> find(std::string_view name) const {
    std::uint64_t slot = 0;
    for (const TensorKind& k : kEncoderTensors) {
      if (k.name == name) return std::pair{slot, expect(k)};
      ++slot;
    }
    for (const TensorKind& k : kDecoderTensors) {
      if (k.name == name) return std::pair{slot, expect(k)};
      ++slot;
    }
    const std::uint64_t encoder_layers = static_cast<std::uint64_t>(h_.n_audio_layer);
    if (auto found = find_in_layer(name, kEncoderBlock, h_.n_audio_layer, kEncoderLayerTensors)) {
      return std::pair{slot + found->first * kEncoderLayerTensors + found->second,
                       expect(kLayerTensors[found->second])};
    }
    slot += encoder_layers * kEncoderLayerTensors;
    if (auto found = find_in_layer(name, kDecoderBlock, h_.n_text_layer, kDecoderLayerTensors)) {
      return std::pair{slot + found->first * kDecoderLayerTensors + found->second,
                       expect(kLayerTensors[found->second])};
    }
    return std::nullopt;
  }

 private:
  // `name` as prefix + layer in decimal (as "%d" writes it) + "." + a layer
  // tensor: the layer and the tensor's index in kLayerTensors.
  static std::optional<std::pair<std::uint64_t, std::size_t>> find_in_layer(
      std::string_view name, std::string_view prefix, std::int32_t layers, std::size_t kinds) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10 || (digits > 1 && name[0] == '0')) return std::nullopt;
    if (digits == name.size() || name[digits] != '.') return std::nullopt;
    std::uint64_t layer = 0;
    for (std::size_t i = 0; i < digits; ++i) layer = layer * 10 + static_cast<std::uint64_t>(name[i] - '0');
    if (layer >= static_cast<std::uint64_t>(layers)) return std::nullopt;
    const std::string_view rest = name.substr(digits + 1);
    for (std::size_t k = 0; k < kinds; ++k) {
      if (kLayerTensors[k].name == rest) return std::pair{layer, k};
    }
    return std::nullopt;
  }

  std::int64_t extent(Extent e) const {
    switch (e) {
      case Extent::One: return 1;
      case Extent::Three: return 3;
      case Extent::State: return h_.n_audio_state;  // equal to n_text_state (checked)
      case Extent::State4: return 4 * static_cast<std::int64_t>(h_.n_audio_state);
      case Extent::AudioCtx: return h_.n_audio_ctx;
      case Extent::TextCtx: return h_.n_text_ctx;
      case Extent::Mels: return h_.n_mels;
      case Extent::Vocab: return h_.n_vocab;
    }
    return 1;
  }

  Expected expect(const TensorKind& k) const {
    const ggml_type conv = wtype_ == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const ggml_type type =
        k.storage == Storage::F32 ? GGML_TYPE_F32 : k.storage == Storage::Conv ? conv : wtype_;
    Expected e{type, {extent(k.ne[0]), extent(k.ne[1]), extent(k.ne[2])}, 0};
    // Row size as ggml_row_size computes it; the caller made sure that
    // every first extent of a weight is a whole number of blocks.
    const auto blocks = static_cast<std::uint64_t>(e.ne[0] / ggml_blck_size(type));
    e.bytes = mul(mul(mul(blocks, ggml_type_size(type)), static_cast<std::uint64_t>(e.ne[1])),
                  static_cast<std::uint64_t>(e.ne[2]));
    return e;
  }

  HyperParameters h_;
  ggml_type wtype_;
};

std::expected<HyperParameters, ModelFault> read_hyper_parameters(FileCursor& in) {
  HyperParameters h{};
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                              &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state, &h.n_text_head,
                              &h.n_text_layer, &h.n_mels, &h.ftype}) {
    auto v = in.value<std::int32_t>();
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return h;
}

// The values the loader and the runs use without looking: sizes and head
// counts they divide by or make tensors of, the state width the encoder and
// the decoder share, room for the special tokens in the logits.
bool usable(const HyperParameters& h, ggml_type wtype) {
  if (h.n_audio_ctx <= 0 || h.n_text_ctx < kMinTextContext || h.n_mels <= 0) return false;
  if (h.n_audio_state <= 0 || h.n_audio_state != h.n_text_state) return false;
  if (h.n_audio_head <= 0 || h.n_text_head <= 0) return false;
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) return false;
  if (h.n_audio_layer < 0 || h.n_text_layer < 0) return false;
  if (h.n_vocab <= kLastFixedSpecialToken) return false;
  // ggml refuses (aborts on) a tensor row that is not a whole number of blocks.
  return h.n_audio_state % ggml_blck_size(wtype) == 0;
}

// The loader's own checks of a tensor entry against its tensor: element
// count (an int32 product, as the loader multiplies), the first three
// extents, and the byte count. It reads as many bytes as its tensor holds,
// whatever the entry says, so an entry it accepts has e.bytes of data.
bool loader_accepts(const std::array<std::int32_t, 4>& ne, std::int32_t type, const Expected& e) {
  std::uint32_t product = 1;
  for (const std::int32_t d : ne) product *= static_cast<std::uint32_t>(d);
  const auto nelements = static_cast<std::int32_t>(product);
  if (e.ne[0] * e.ne[1] * e.ne[2] != nelements) return false;
  if (e.ne[0] != ne[0] || e.ne[1] != ne[1] || e.ne[2] != ne[2]) return false;
  const std::size_t bpe = ggml_type_size(static_cast<ggml_type>(type));
  return (static_cast<std::size_t>(nelements) * bpe) / static_cast<std::size_t>(ggml_blck_size(e.type)) ==
         e.bytes;
}

std::expected<void, ModelFault> check(FileCursor& in) {
  auto magic = in.value<std::uint32_t>();
  if (!magic) return std::unexpected(magic.error());
  // The loader refuses another magic before it allocates anything.
  if (*magic != GGML_FILE_MAGIC) return {};

  auto h = read_hyper_parameters(in);
  if (!h) return std::unexpected(h.error());
  const std::optional<ggml_type> wtype = weight_type(h->ftype);
  if (!wtype || !usable(*h, *wtype)) return std::unexpected(ModelFault::BadHyperParameter);

  auto n_mel = in.value<std::int32_t>();
  if (!n_mel) return std::unexpected(n_mel.error());
  auto n_fft = in.value<std::int32_t>();
  if (!n_fft) return std::unexpected(n_fft.error());
  if (*n_mel != h->n_mels || *n_fft != kFftBins) return std::unexpected(ModelFault::BadMelFilters);
  if (auto s = in.skip(static_cast<std::uint64_t>(*n_mel) * kFftBins * sizeof(float)); !s) return s;

  // A token count above n_vocab makes the vocabulary larger than the logits
  // (whisper.cpp aborts at the first run); a negative one makes the loader
  // name tokens at negative ids.
  auto tokens = in.value<std::int32_t>();
  if (!tokens) return std::unexpected(tokens.error());
  if (*tokens < 0 || *tokens > h->n_vocab) return std::unexpected(ModelFault::BadVocabulary);
  for (std::int32_t i = 0; i < *tokens; ++i) {
    auto length = in.value<std::uint32_t>();
    if (!length) return std::unexpected(length.error());
    if (auto s = in.skip(*length); !s) return s;
  }

  // The loader allocates every tensor the header calls for before it reads
  // the first: they must fit in what is left of the file.
  const TensorLayout layout(*h, *wtype);
  if (add(layout.total_bytes(), mul(layout.count(), kMinTensorEntryBytes)) > in.remaining()) {
    return std::unexpected(ModelFault::TensorsExceedFile);
  }

  std::vector<bool> seen(static_cast<std::size_t>(layout.count()), false);
  std::uint64_t loaded = 0;
  while (!in.at_end()) {
    std::array<std::int32_t, 3> head{};  // n_dims, name length, type
    for (std::int32_t& v : head) {
      auto r = in.value<std::int32_t>();
      if (!r) return std::unexpected(r.error());
      v = *r;
    }
    const auto [n_dims, name_length, type] = head;
    if (n_dims < 1 || n_dims > 4) return std::unexpected(ModelFault::BadTensorHeader);
    std::array<std::int32_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      auto r = in.value<std::int32_t>();
      if (!r) return std::unexpected(r.error());
      ne[static_cast<std::size_t>(d)] = *r;
    }
    if (name_length <= 0 || !known_type(type)) return std::unexpected(ModelFault::BadTensorHeader);
    if (static_cast<std::uint64_t>(name_length) > in.remaining()) return std::unexpected(ModelFault::EndsEarly);
    if (static_cast<std::size_t>(name_length) > kLongestTensorName) {
      return std::unexpected(ModelFault::UnknownTensor);
    }
    std::array<char, kLongestTensorName> name_buf{};
    if (auto r = in.read(name_buf.data(), static_cast<std::size_t>(name_length)); !r) return r;
    const auto found = layout.find(std::string_view(name_buf.data(), static_cast<std::size_t>(name_length)));
    if (!found) return std::unexpected(ModelFault::UnknownTensor);
    const auto& [slot, expected] = *found;
    // The loader would load the second copy over the first and count both,
    // so that one missing tensor goes unnoticed.
    if (seen[static_cast<std::size_t>(slot)]) return std::unexpected(ModelFault::DuplicateTensor);
    seen[static_cast<std::size_t>(slot)] = true;
    if (!loader_accepts(ne, type, expected)) return std::unexpected(ModelFault::TensorMismatch);
    if (auto s = in.skip(expected.bytes); !s) return s;
    ++loaded;
  }
  // Each tensor was seen once: all of them are there. With some missing the
  // loader fails after allocating the weights; with none at all it loads an
  // "empty model" that transcribes nothing.
  if (loaded != layout.count()) return std::unexpected(ModelFault::MissingTensors);
  return {};
}

}  // namespace

std::expected<void, ModelFault> check_whisper_model(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::unexpected(ModelFault::NotReadable);
  FileCursor in(fd, static_cast<std::uint64_t>(st.st_size));
  return check(in);
}

}  // namespace ombrit::asr
