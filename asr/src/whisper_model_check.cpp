// The whisper.cpp model file check: the file's layout as whisper_model_load
// reads it, walked with positioned reads, checked against what the loader
// and the later runs rely on, and kept (all but the tensor data) for the
// load.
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

#include "ombrit/sidecar/request.h"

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
// whisper.cpp builds each graph in a fixed room of 4096 nodes and aborts
// when one outgrows it: an encoder of about 90 layers, a decoder of about 56
// (measured). Real models have at most 32 on either side.
constexpr std::int32_t kMaxAudioLayers = 64;
constexpr std::int32_t kMaxTextLayers = 48;
// The fewest bytes a tensor entry takes: n_dims, name length, type, one
// extent and a name of one byte.
constexpr std::uint64_t kMinTensorEntryBytes = 4 * 4 + 1;
// Longer than every name the loader knows (with a ten-digit layer number).
constexpr std::size_t kLongestTensorName = 64;
// The loader reads a tensor entry's first three fields and stops at the end
// of the file when they are not all there: fewer bytes than that after the
// last tensor are ignored.
constexpr std::uint64_t kTensorEntryHeadBytes = 3 * 4;
// The vocabulary's bytes (lengths and texts). A real one holds about 52,000
// tokens of a few bytes, some 600 KB; the loader keeps every text twice.
constexpr std::uint64_t kMaxVocabularyBytes = 16u << 20;

// Sequential reads at an offset of the file through a small buffer: headers
// and token texts lie close together, tensor data is skipped without being
// read. Every byte read is kept, and the file is noted as pieces of kept
// bytes and skipped data, for the loader.
class FileCursor {
 public:
  FileCursor(int fd, std::uint64_t size, ModelImage& image) : fd_(fd), size_(size), image_(image) {}

  std::uint64_t remaining() const { return size_ - pos_; }
  std::uint64_t position() const { return pos_; }

  // Tensor data: left in the file.
  std::expected<void, ModelFault> skip_data(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(ModelFault::EndsEarly);
    if (n == 0) return {};
    image_.pieces.push_back({pos_, n, true, 0});
    pos_ += n;
    return {};
  }

  std::expected<void, ModelFault> read(void* out, std::size_t n) {
    if (n > remaining()) return std::unexpected(ModelFault::EndsEarly);
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ < buf_pos_ || pos_ >= buf_pos_ + buf_len_) {
        if (auto filled = fill(); !filled) return filled;
      }
      const std::size_t take = std::min<std::uint64_t>(n, buf_pos_ + buf_len_ - pos_);
      const char* src = buf_.data() + (pos_ - buf_pos_);
      std::memcpy(dst, src, take);
      keep(src, take);
      dst += take;
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Reads and keeps `n` bytes without handing them out.
  std::expected<void, ModelFault> read_kept(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(ModelFault::EndsEarly);
    std::array<char, 4096> sink{};
    while (n > 0) {
      const std::size_t take = std::min<std::uint64_t>(n, sink.size());
      if (auto r = read(sink.data(), take); !r) return r;
      n -= take;
    }
    return {};
  }

  template <typename T>
  std::expected<T, ModelFault> value() {
    T v{};
    if (auto r = read(&v, sizeof v); !r) return std::unexpected(r.error());
    return v;
  }

 private:
  // Loads the buffer from pos_ (pos_ < size_).
  std::expected<void, ModelFault> fill() {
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
    if (got == 0) return std::unexpected(ModelFault::EndsEarly);
    return {};
  }

  void keep(const char* bytes, std::size_t n) {
    auto& pieces = image_.pieces;
    if (pieces.empty() || pieces.back().in_file) {
      pieces.push_back({pos_, 0, false, image_.structure.size()});
    }
    pieces.back().length += n;
    image_.structure.append(bytes, n);
  }

  int fd_;
  std::uint64_t size_;
  ModelImage& image_;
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
  TensorLayout(const WhisperHeader& h, ggml_type wtype) : h_(h), wtype_(wtype) {}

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

  WhisperHeader h_;
  ggml_type wtype_;
};

std::expected<WhisperHeader, ModelFault> read_hyper_parameters(FileCursor& in) {
  WhisperHeader h{};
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
bool usable(const WhisperHeader& h, ggml_type wtype) {
  if (h.n_audio_ctx <= 0 || h.n_text_ctx < kMinTextContext || h.n_mels <= 0) return false;
  if (h.n_audio_state <= 0 || h.n_audio_state != h.n_text_state) return false;
  if (h.n_audio_head <= 0 || h.n_text_head <= 0) return false;
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) return false;
  // Without a decoder layer the key/value caches are empty, whisper.cpp fails
  // to allocate them, and its clean-up of the half-made state frees fields it
  // never set.
  if (h.n_audio_layer < 0 || h.n_text_layer < 1) return false;
  if (h.n_audio_layer > kMaxAudioLayers || h.n_text_layer > kMaxTextLayers) return false;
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

// The largest payload a request may carry, as samples of 16-bit audio, and
// the mel frames whisper.cpp computes for it: the audio with 30 s of silence
// and 200 samples of reflection on each side, in steps of 160 samples.
constexpr std::uint64_t kMaxPayloadSamples = MAX_PAYLOAD_BYTES / 2;
constexpr std::uint64_t kMaxMelFrames =
    (kMaxPayloadSamples + WHISPER_SAMPLE_RATE * 30 + 2 * (WHISPER_N_FFT / 2) - WHISPER_N_FFT) / WHISPER_HOP_LENGTH;

std::uint64_t pad256(std::int32_t n) { return (static_cast<std::uint64_t>(n) + 255) / 256 * 256; }

std::expected<void, ModelFault> check(FileCursor& in, ModelImage& image) {
  auto magic = in.value<std::uint32_t>();
  if (!magic) return std::unexpected(magic.error());
  if (*magic != GGML_FILE_MAGIC) return std::unexpected(ModelFault::NotAModel);

  auto h = read_hyper_parameters(in);
  if (!h) return std::unexpected(h.error());
  image.header = *h;
  const std::optional<ggml_type> wtype = weight_type(h->ftype);
  if (!wtype || !usable(*h, *wtype)) return std::unexpected(ModelFault::BadHyperParameter);
  // whisper.cpp sizes its logits as an int product of these two.
  if (static_cast<std::int64_t>(h->n_vocab) * h->n_text_ctx > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(ModelFault::BadHyperParameter);
  }
  if (working_memory_estimate(*h) > working_memory_limit()) {
    return std::unexpected(ModelFault::NeedsTooMuchMemory);
  }

  auto n_mel = in.value<std::int32_t>();
  if (!n_mel) return std::unexpected(n_mel.error());
  auto n_fft = in.value<std::int32_t>();
  if (!n_fft) return std::unexpected(n_fft.error());
  if (*n_mel != h->n_mels || *n_fft != kFftBins) return std::unexpected(ModelFault::BadMelFilters);
  if (auto r = in.read_kept(static_cast<std::uint64_t>(*n_mel) * kFftBins * sizeof(float)); !r) return r;

  // A token count above n_vocab makes the vocabulary larger than the logits
  // (whisper.cpp aborts at the first run); a negative one makes the loader
  // name tokens at negative ids. Every run looks up the token " " (blank
  // suppression) and ends in std::out_of_range without it.
  auto tokens = in.value<std::int32_t>();
  if (!tokens) return std::unexpected(tokens.error());
  if (*tokens < 0 || *tokens > h->n_vocab) return std::unexpected(ModelFault::BadVocabulary);
  const std::uint64_t vocabulary_start = in.position();
  bool has_blank = false;
  for (std::int32_t i = 0; i < *tokens; ++i) {
    auto length = in.value<std::uint32_t>();
    if (!length) return std::unexpected(length.error());
    if (*length > in.remaining()) return std::unexpected(ModelFault::EndsEarly);
    if (in.position() + *length - vocabulary_start > kMaxVocabularyBytes) {
      return std::unexpected(ModelFault::BadVocabulary);
    }
    if (*length == 1) {
      char c = 0;
      if (auto r = in.read(&c, 1); !r) return r;
      has_blank = has_blank || c == ' ';
    } else if (auto r = in.read_kept(*length); !r) {
      return r;
    }
  }
  if (!has_blank) return std::unexpected(ModelFault::BadVocabulary);

  // The loader allocates every tensor the header calls for before it reads
  // the first: they must fit in what is left of the file.
  const TensorLayout layout(*h, *wtype);
  if (add(layout.total_bytes(), mul(layout.count(), kMinTensorEntryBytes)) > in.remaining()) {
    return std::unexpected(ModelFault::TensorsExceedFile);
  }

  std::vector<bool> seen(static_cast<std::size_t>(layout.count()), false);
  std::uint64_t loaded = 0;
  while (in.remaining() >= kTensorEntryHeadBytes) {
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
    if (auto s = in.skip_data(expected.bytes); !s) return s;
    ++loaded;
  }
  // What is left is too short for a tensor entry: the loader's read of one
  // meets the end of the file and ends the table.
  if (auto r = in.read_kept(in.remaining()); !r) return r;
  // Each tensor was seen once: all of them are there. With some missing the
  // loader fails after allocating the weights; with none at all it loads an
  // "empty model" that transcribes nothing.
  if (loaded != layout.count()) return std::unexpected(ModelFault::MissingTensors);
  return {};
}

}  // namespace

std::int32_t WhisperHeader::base_ftype() const { return ftype % GGML_QNT_VERSION_FACTOR; }

WhisperHeader large_v3_header() {
  return WhisperHeader{51866, 1500, 1280, 20, 32, 448, 1280, 20, 32, 128, GGML_FTYPE_MOSTLY_F16};
}

std::uint64_t working_memory_estimate(const WhisperHeader& h) {
  const auto u = [](std::int32_t v) { return static_cast<std::uint64_t>(v < 0 ? 0 : v); };
  const std::uint64_t state = u(h.n_audio_state);
  const std::uint64_t audio_ctx = u(h.n_audio_ctx);
  const std::uint64_t text_ctx = u(h.n_text_ctx);
  const std::uint64_t mels = u(h.n_mels);
  constexpr std::uint64_t f32 = 4, f16 = 2;
  const auto sum = [](std::initializer_list<std::uint64_t> terms) {
    std::uint64_t total = 0;
    for (const std::uint64_t t : terms) total = add(total, t);
    return total;
  };
  // Key/value caches in f16: the decoder's own (text context, padded to 256),
  // the cross-attention one (audio context, padded) and the padding cache.
  const std::uint64_t kv_self = mul(mul(mul(2 * f16, u(h.n_text_layer)), pad256(h.n_text_ctx)), state);
  const std::uint64_t kv_cross = mul(mul(mul(2 * f16, u(h.n_text_layer)), pad256(h.n_audio_ctx)), state);
  const std::uint64_t kv_pad = mul(mul(2 * f16, pad256(h.n_audio_ctx)), state);
  // Logits of every text position: the state's buffer and the decoder graph's output.
  const std::uint64_t logits = mul(mul(2 * f32, u(h.n_vocab)), text_ctx);
  // The vocabulary's two maps, whose missing ids the loader fills in.
  const std::uint64_t vocabulary = mul(u(h.n_vocab), 160);
  // The mel spectrogram of the longest payload, the filter bank, and the
  // convolution graph over one window (input, f16 columns, outputs).
  const std::uint64_t mel = mul(mul(mels, kMaxMelFrames + kFftBins), f32);
  const std::uint64_t conv = mul(mul(2, audio_ctx), add(mul(mels, f32 + 3 * f16), mul(state, 2 * (f32 + 3 * f16))));
  // Encoder self-attention scores and their softmax (no flash attention),
  // and the activations with the fourfold MLP.
  const std::uint64_t encoder =
      add(mul(mul(mul(audio_ctx, audio_ctx), u(h.n_audio_head)), 2 * f32), mul(mul(audio_ctx, state), 8 * f32));
  // The decoder graph is sized for a whole text context of tokens: scores
  // against the self and cross caches, their softmax, and the activations.
  const std::uint64_t decoder =
      add(mul(mul(mul(text_ctx, add(pad256(h.n_text_ctx), pad256(h.n_audio_ctx))), u(h.n_text_head)), 2 * f32),
          mul(mul(text_ctx, state), 8 * f32));
  return sum({kv_self, kv_cross, kv_pad, logits, vocabulary, mel, conv, encoder, decoder});
}

std::uint64_t working_memory_limit() { return 2 * working_memory_estimate(large_v3_header()); }

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_size, st.st_mtim};
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

std::expected<ModelImage, ModelFault> check_whisper_model(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::unexpected(ModelFault::NotReadable);
  ModelImage image;
  image.identity = FileIdentity::of(st);
  FileCursor in(fd, static_cast<std::uint64_t>(st.st_size), image);
  if (auto checked = check(in, image); !checked) return std::unexpected(checked.error());
  return image;
}

}  // namespace ombrit::asr
