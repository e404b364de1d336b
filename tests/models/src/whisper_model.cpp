// Writes tiny whisper.cpp models in the legacy ggml layout (see whisper_model.h).
#include "ombrit/test_models/whisper_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrit::test_models {
namespace {

constexpr std::int32_t n_fft_bins = 201;  // 400-point FFT at 16 kHz
constexpr float weight_scale = 0.1f;

// IEEE 754 binary32 -> binary16, round to nearest even (finite inputs of modest size only).
std::uint16_t to_f16(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow: infinity
  if (exp <= 0) {                                                    // subnormal or zero
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    const int shift = 14 - exp;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent: fine
  return static_cast<std::uint16_t>(sign | half);
}

// splitmix64: deterministic, platform independent.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  float uniform(float scale) {  // in [-scale, scale)
    const double u = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
    return static_cast<float>((2.0 * u - 1.0) * scale);
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("whisper model: cannot open " + path.string());
    path_ = path;
  }
  void i32(std::int32_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void f32(float v) { raw(&v, sizeof v); }
  void bytes(const std::string& s) { raw(s.data(), s.size()); }
  // Moves on without writing: the bytes read back as zeros, and take no disk space.
  void skip(std::size_t n) { out_.seekp(static_cast<std::streamoff>(n), std::ios::cur); }
  void raw(const void* p, std::size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
  void finish() {
    out_.close();
    if (!out_) throw std::runtime_error("whisper model: cannot write " + path_.string());
  }

 private:
  std::ofstream out_;
  std::filesystem::path path_;
};

static_assert(std::endian::native == std::endian::little, "the ggml file layout is little-endian");

// GPT-2's byte-level base vocabulary: token i (0..255) is one raw byte, in GPT-2's order
// (token 220 is the blank).
std::vector<std::string> byte_level_tokens() {
  std::vector<int> order;
  for (int b = '!'; b <= '~'; ++b) order.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) order.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) order.push_back(b);
  std::vector<bool> seen(256, false);
  for (int b : order) seen[b] = true;
  for (int b = 0; b < 256; ++b) {
    if (!seen[b]) order.push_back(b);
  }
  std::vector<std::string> tokens;
  for (int b : order) tokens.emplace_back(1, static_cast<char>(b));
  return tokens;
}

// `n_mels` triangular mel filters (HTK mel scale, Slaney area normalisation) over 201 FFT bins,
// 0..8 kHz.
std::vector<float> mel_filters(std::int32_t n_mels) {
  auto hz_to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto mel_to_hz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
  const double max_mel = hz_to_mel(8000.0);
  std::vector<double> edges(static_cast<std::size_t>(n_mels) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = mel_to_hz(max_mel * static_cast<double>(i) / (n_mels + 1.0));
  std::vector<float> filters(static_cast<std::size_t>(n_mels) * n_fft_bins, 0.0f);
  for (std::size_t m = 0; m < static_cast<std::size_t>(n_mels); ++m) {
    const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
    const double norm = 2.0 / (hi - lo);
    for (int k = 0; k < n_fft_bins; ++k) {
      const double hz = 8000.0 * k / (n_fft_bins - 1);
      double w = 0.0;
      if (hz > lo && hz <= mid) w = (hz - lo) / (mid - lo);
      if (hz > mid && hz < hi) w = (hi - hz) / (hi - mid);
      filters[m * n_fft_bins + k] = static_cast<float>(w * norm);
    }
  }
  return filters;
}

struct Tensor {
  std::string name;
  std::vector<std::int32_t> ne;  // ggml order (ne[0] innermost)
  bool f16 = false;
  std::vector<float> data;
  std::size_t hole = 0;  // elements left unwritten (a hole in the file) instead of `data`
};

enum class Fill { random, ones, zeros };

// Makes the tensors in the order their random values are drawn. A weight (a matrix or a conv
// weight) takes the file's weight type; everything else is f32.
class TensorMaker {
 public:
  TensorMaker(std::uint64_t seed, WhisperFtype ftype, bool weight_holes)
      : rng_(seed), weights_f16_(ftype == WhisperFtype::mostly_f16), weight_holes_(weight_holes) {}

  Tensor weight(std::string name, std::vector<std::int32_t> ne) {
    if (weight_holes_) {
      Tensor t{std::move(name), std::move(ne), weights_f16_, {}, 1};
      for (std::int32_t d : t.ne) t.hole *= static_cast<std::size_t>(d);
      return t;
    }
    return make(std::move(name), std::move(ne), weights_f16_, Fill::random);
  }
  Tensor f32(std::string name, std::vector<std::int32_t> ne, Fill fill) {
    return make(std::move(name), std::move(ne), false, fill);
  }

 private:
  Tensor make(std::string name, std::vector<std::int32_t> ne, bool f16, Fill fill) {
    Tensor t{std::move(name), std::move(ne), f16, {}};
    std::size_t n = 1;
    for (std::int32_t d : t.ne) n *= static_cast<std::size_t>(d);
    t.data.resize(n, fill == Fill::ones ? 1.0f : 0.0f);
    if (fill == Fill::random) {
      for (float& v : t.data) v = rng_.uniform(weight_scale);
    }
    return t;
  }

  Random rng_;
  bool weights_f16_;
  bool weight_holes_;
};

void add_block(std::vector<Tensor>& ts, TensorMaker& mk, std::int32_t s, const std::string& p, bool cross) {
  auto ln = [&](const std::string& n) {
    ts.push_back(mk.f32(p + n + ".weight", {s}, Fill::ones));
    ts.push_back(mk.f32(p + n + ".bias", {s}, Fill::zeros));
  };
  auto attn = [&](const std::string& n) {
    ts.push_back(mk.weight(p + n + ".query.weight", {s, s}));
    ts.push_back(mk.f32(p + n + ".query.bias", {s}, Fill::random));
    ts.push_back(mk.weight(p + n + ".key.weight", {s, s}));
    ts.push_back(mk.weight(p + n + ".value.weight", {s, s}));
    ts.push_back(mk.f32(p + n + ".value.bias", {s}, Fill::random));
    ts.push_back(mk.weight(p + n + ".out.weight", {s, s}));
    ts.push_back(mk.f32(p + n + ".out.bias", {s}, Fill::random));
  };
  ln("mlp_ln");
  ts.push_back(mk.weight(p + "mlp.0.weight", {s, 4 * s}));
  ts.push_back(mk.f32(p + "mlp.0.bias", {4 * s}, Fill::random));
  ts.push_back(mk.weight(p + "mlp.2.weight", {4 * s, s}));
  ts.push_back(mk.f32(p + "mlp.2.bias", {s}, Fill::random));
  ln("attn_ln");
  attn("attn");
  if (cross) {
    ln("cross_attn_ln");
    attn("cross_attn");
  }
}

// The hyper-parameters of the options, checked for a consistent model.
struct HyperParameters {
  std::int32_t n_vocab, n_audio_ctx, n_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_head, n_text_layer,
      n_mels, ftype;
};

HyperParameters hyper_parameters(const WhisperModelOptions& o) {
  const HyperParameters h{o.n_vocab,
                          o.n_audio_ctx,
                          o.size.n_state,
                          o.n_audio_head.value_or(o.size.n_head),
                          o.n_audio_layer.value_or(o.size.n_layer),
                          o.n_text_ctx,
                          o.n_text_head.value_or(o.size.n_head),
                          o.n_text_layer.value_or(o.size.n_layer),
                          o.n_mels,
                          static_cast<std::int32_t>(o.ftype)};
  const auto heads_fit = [&](std::int32_t n_head) { return n_head > 0 && h.n_state % n_head == 0; };
  if (h.n_state <= 0 || !heads_fit(h.n_audio_head) || !heads_fit(h.n_text_head)) {
    throw std::invalid_argument("whisper model: unusable width or head count");
  }
  if (h.n_audio_layer < 0 || h.n_text_layer < 0) throw std::invalid_argument("whisper model: negative block count");
  if (h.n_vocab <= 0 || h.n_audio_ctx <= 0 || h.n_text_ctx <= 0 || h.n_mels <= 0) {
    throw std::invalid_argument("whisper model: vocabulary size, context or mel band count not positive");
  }
  if (o.ftype != WhisperFtype::all_f32 && o.ftype != WhisperFtype::mostly_f16) {
    throw std::invalid_argument("whisper model: unsupported ftype");
  }
  return h;
}

}  // namespace

WhisperModelTokens write_whisper_model(const std::filesystem::path& path, const WhisperModelOptions& options) {
  const HyperParameters h = hyper_parameters(options);
  const std::int32_t n_state = h.n_state;
  WhisperModelTokens ids;

  // Vocabulary: the caller's, or the 256 byte tokens then a few words; the repeating word is
  // appended when it is new. The loader maps a text to the last id that has it.
  std::vector<std::string> vocab;
  if (options.vocabulary) {
    vocab = *options.vocabulary;
  } else {
    vocab = byte_level_tokens();
    for (const char* w : {" olá", " mundo", " the", " hello"}) vocab.emplace_back(w);
  }
  const auto last_id_of = [&](const std::string& text) -> std::optional<std::int32_t> {
    for (std::size_t i = vocab.size(); i-- > 0;) {
      if (vocab[i] == text) return static_cast<std::int32_t>(i);
    }
    return std::nullopt;
  };
  if (options.repeating_word) {
    if (options.repeating_word->empty()) throw std::invalid_argument("whisper model: empty repeating word");
    ids.repeating = last_id_of(*options.repeating_word);
    if (!ids.repeating) {
      ids.repeating = static_cast<std::int32_t>(vocab.size());
      vocab.push_back(*options.repeating_word);
    }
  }
  if (vocab.size() > static_cast<std::size_t>(h.n_vocab)) {
    throw std::invalid_argument("whisper model: more token texts than n_vocab");
  }
  ids.blank = last_id_of(" ");

  if (options.weight_holes && options.repeating_word) {
    throw std::invalid_argument("whisper model: a repeating word needs written weights");
  }
  TensorMaker mk(options.seed, options.ftype, options.weight_holes);
  std::vector<Tensor> ts;
  ts.push_back(mk.f32("encoder.positional_embedding", {n_state, h.n_audio_ctx}, Fill::random));
  ts.push_back(mk.weight("encoder.conv1.weight", {3, h.n_mels, n_state}));
  ts.push_back(mk.f32("encoder.conv1.bias", {1, n_state}, Fill::random));
  ts.push_back(mk.weight("encoder.conv2.weight", {3, n_state, n_state}));
  ts.push_back(mk.f32("encoder.conv2.bias", {1, n_state}, Fill::random));
  for (std::int32_t i = 0; i < h.n_audio_layer; ++i) {
    add_block(ts, mk, n_state, "encoder.blocks." + std::to_string(i) + ".", false);
  }
  ts.push_back(mk.f32("encoder.ln_post.weight", {n_state}, Fill::ones));
  ts.push_back(mk.f32("encoder.ln_post.bias", {n_state}, Fill::zeros));

  ts.push_back(mk.f32("decoder.positional_embedding", {n_state, h.n_text_ctx}, Fill::random));
  Tensor token_embedding = mk.weight("decoder.token_embedding.weight", {n_state, h.n_vocab});
  for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
    add_block(ts, mk, n_state, "decoder.blocks." + std::to_string(i) + ".", true);
  }
  Tensor ln_w = mk.f32("decoder.ln.weight", {n_state}, Fill::ones);
  Tensor ln_b = mk.f32("decoder.ln.bias", {n_state}, Fill::zeros);
  if (ids.repeating) {
    // The final hidden state becomes v at every position; the word's embedding is v scaled to
    // give a logit of 32 (0.5 * v at the tiny size), every other token's is a sum of n_state
    // terms of at most 0.1 (about 2 at most at the tiny size): the word wins every step. Keep the
    // logit modest: whisper.cpp computes the no-speech probability from the first row of its
    // logits buffer against the maximum of the whole buffer (all prompt rows, zeros but the
    // last); with a top logit near 100 or more exp() underflows to 0 there, the no-speech
    // probability becomes inf and whisper.cpp drops the segment as silence.
    std::fill(ln_w.data.begin(), ln_w.data.end(), 0.0f);
    for (std::int32_t i = 0; i < n_state; ++i) ln_b.data[i] = (i % 2 == 0) ? 1.0f : -1.0f;
    for (std::int32_t i = 0; i < n_state; ++i) {
      token_embedding.data[static_cast<std::size_t>(*ids.repeating) * n_state + i] =
          32.0f / static_cast<float>(n_state) * ln_b.data[i];
    }
  }
  ts.push_back(std::move(token_embedding));
  ts.push_back(std::move(ln_w));
  ts.push_back(std::move(ln_b));

  Writer w(path);
  w.u32(0x67676d6cu);  // "ggml"
  for (std::int32_t v : {h.n_vocab, h.n_audio_ctx, n_state, h.n_audio_head, h.n_audio_layer, h.n_text_ctx, n_state,
                         h.n_text_head, h.n_text_layer, h.n_mels, h.ftype}) {
    w.i32(v);
  }
  const std::vector<float> filters = mel_filters(h.n_mels);
  w.i32(h.n_mels);
  w.i32(n_fft_bins);
  w.raw(filters.data(), filters.size() * sizeof(float));
  w.i32(static_cast<std::int32_t>(vocab.size()));
  for (const std::string& t : vocab) {
    w.u32(static_cast<std::uint32_t>(t.size()));
    w.bytes(t);
  }
  std::vector<std::uint16_t> half;
  for (const Tensor& t : ts) {
    w.i32(static_cast<std::int32_t>(t.ne.size()));
    w.i32(static_cast<std::int32_t>(t.name.size()));
    w.i32(t.f16 ? 1 : 0);
    for (std::int32_t d : t.ne) w.i32(d);
    w.bytes(t.name);
    if (t.hole > 0) {
      w.skip(t.hole * (t.f16 ? sizeof(std::uint16_t) : sizeof(float)));
    } else if (t.f16) {
      half.resize(t.data.size());
      for (std::size_t i = 0; i < t.data.size(); ++i) half[i] = to_f16(t.data[i]);
      w.raw(half.data(), half.size() * sizeof(std::uint16_t));
    } else {
      w.raw(t.data.data(), t.data.size() * sizeof(float));
    }
  }
  w.bytes(options.trailing_bytes);
  w.finish();
  return ids;
}

}  // namespace ombrit::test_models
