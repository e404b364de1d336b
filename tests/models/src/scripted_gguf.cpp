// Writes the scripted GGUF translation model with ggml's own gguf API (see scripted_gguf.h).
#include "ombrit/test_models/scripted_gguf.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

namespace ombrit::test_models {
namespace {

// SentencePiece token types as llama.cpp reads them from tokenizer.ggml.token_type.
enum TokenType : std::int32_t { normal = 1, unknown = 2, control = 3, byte_type = 6 };

// The base vocabulary puts five special tokens (<unk>, <s>, </s>, <start_of_turn>, <end_of_turn>)
// before the 256 byte tokens, so <0x00> sits at id 5 and byte b at 5 + b.
constexpr std::int32_t first_byte_token = 5;
// The embedding width is rounded up to a multiple of this, and each multiple gives one attention
// head; it is also written as the rope dimension count.
constexpr std::int64_t head_dim = 64;
// Every scripted successor gets this logit in output.weight; runner-up logits must stay strictly
// below it so the scripted token remains the argmax.
constexpr float successor_logit = 50.0f;

// Control texts that llama.cpp treats as end of generation: not allowed inside a script.
constexpr std::array<std::string_view, 10> eog_texts = {
    "<end_of_turn>", "</s>", "<eos>", "<|eot_id|>", "<|im_end|>",
    "<|end|>", "<|endoftext|>", "<|eom_id|>", "<EOT>", "<|end_of_text|>"};

// The fixed "▁word" tokens every scripted model carries (a script word with the same text reuses one).
constexpr std::array<std::string_view, 4> fixed_words = {"Olá", "mundo", "bom", "dia"};

// Replaces each blank byte with the three-byte U+2581 marker and copies every other byte
// unchanged, so " Olá" becomes "▁Olá" and a text without blanks is returned as is.
std::string sentencepiece_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "\xE2\x96\x81";  // U+2581 LOWER ONE EIGHTH BLOCK
    } else {
      out += c;
    }
  }
  return out;
}

// Parallel tables indexed by token id; `ids` maps a text to the first id that had it, because
// emplace keeps an existing entry.
struct Vocabulary {
  std::vector<std::string> texts;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
  std::map<std::string, std::int32_t> ids;

  // The new id is the count before the append, so ids run 0, 1, 2... in the order texts are added.
  std::int32_t add(std::string text, TokenType type, float score) {
    auto id = static_cast<std::int32_t>(texts.size());
    ids.emplace(text, id);
    texts.push_back(std::move(text));
    types.push_back(type);
    scores.push_back(score);
    return id;
  }
};

// Ids 0..4 are the specials, 5..260 the byte tokens and 261..264 the fixed words, whose score is
// minus their own id (the first fixed word gets -261).
Vocabulary base_vocabulary() {
  Vocabulary v;
  v.add("<unk>", unknown, 0.0f);
  v.add("<s>", control, 0.0f);
  v.add("</s>", control, 0.0f);
  v.add("<start_of_turn>", control, 0.0f);
  v.add("<end_of_turn>", control, 0.0f);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // "<0xFF>" takes six characters plus the terminator, which fits the eight-byte buffer.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    v.add(name, byte_type, 0.0f);
  }
  for (std::string_view w : fixed_words) {
    v.add(sentencepiece_text(" " + std::string(w)), normal, -static_cast<float>(v.texts.size()));
  }
  return v;
}

// Lets unique_ptr release the ggml and gguf contexts on every exit path, the thrown errors
// included.
struct GgmlContextDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct GgufContextDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};

}  // namespace

// One byte piece per input byte, in order; the cast through uint8_t keeps bytes from 0x80 upward
// from turning negative.
std::vector<ScriptPiece> byte_pieces(std::string_view bytes) {
  std::vector<ScriptPiece> pieces;
  for (char c : bytes) {
    pieces.push_back(ScriptPiece::byte(static_cast<std::uint8_t>(c)));
  }
  return pieces;
}

// Resolves the script to token ids, then writes a llama-architecture GGUF whose only nonzero
// weights are a one-hot embedding, unit norms and an output matrix holding the successor logits;
// with the zeroed attention and FFN projections the blocks add nothing, so each token's logits
// depend only on that token.
ScriptedTokens write_scripted_gguf(const std::filesystem::path& path, const GenerationScript& script,
                                   const ScriptedModelSize& size) {
  if (size.n_layer < 1 || size.n_ff < 1) {
    throw std::invalid_argument("scripted gguf: a model needs a block and a feed-forward width");
  }
  const std::int64_t n_ff = size.n_ff;
  Vocabulary vocab = base_vocabulary();
  ScriptedTokens tokens;

  // Resolve every piece to a token id, adding the new ones.
  std::vector<bool> used;
  // Each token may appear once per script: the successor map is keyed by the current token, so a
  // repeated token would need two different successors.
  auto mark = [&](std::int32_t id, const std::string& what) {
    // Grows on demand because script words and controls receive ids past the base vocabulary.
    if (used.size() <= static_cast<std::size_t>(id)) used.resize(id + 1, false);
    if (used[id]) throw std::invalid_argument("scripted gguf: token used twice in one script: " + what);
    used[id] = true;
  };
  // Sized to the base vocabulary only; ids added later lie past its end, which is why the lookup
  // below checks the bounds first.
  std::vector<bool> fixed_word_id(vocab.texts.size(), false);
  for (std::string_view w : fixed_words) fixed_word_id[vocab.ids.at(sentencepiece_text(" " + std::string(w)))] = true;

  for (const ScriptPiece& piece : script.pieces) {
    std::int32_t id = 0;
    switch (piece.kind) {
      case ScriptPiece::Kind::byte:
        // The line-feed byte token starts the successor chain, so it cannot also appear inside it.
        if (piece.value == 0x0A) {
          throw std::invalid_argument("scripted gguf: byte 0x0A is the prompt's last token; it cannot be scripted");
        }
        id = byte_token_id(piece.value);
        mark(id, "byte");
        break;
      case ScriptPiece::Kind::word: {
        if (piece.text.empty() || piece.text.find('\n') != std::string::npos) {
          throw std::invalid_argument("scripted gguf: a word must be non-empty and without a line feed");
        }
        std::string text = sentencepiece_text(piece.text);
        auto it = vocab.ids.find(text);
        // An unknown word gets a new normal token scored minus its id; a fixed word is reused; any
        // other existing text (a byte token, or a word already added by this script) is rejected.
        if (it == vocab.ids.end()) {
          id = vocab.add(text, normal, -static_cast<float>(vocab.texts.size()));
        } else if (it->second < static_cast<std::int32_t>(fixed_word_id.size()) && fixed_word_id[it->second]) {
          id = it->second;
        } else {
          throw std::invalid_argument("scripted gguf: word text already in the vocabulary: " + piece.text);
        }
        mark(id, "word '" + piece.text + "'");
        break;
      }
      case ScriptPiece::Kind::control: {
        // These texts would end generation, so they are refused before the vocabulary lookup.
        if (std::find(eog_texts.begin(), eog_texts.end(), piece.text) != eog_texts.end()) {
          throw std::invalid_argument("scripted gguf: end-of-generation text as a control piece: " + piece.text);
        }
        // A new control text is added with score 0; an existing control such as <start_of_turn> is
        // reused; a text naming a token of another type is rejected.
        auto it = vocab.ids.find(piece.text);
        if (it == vocab.ids.end()) {
          if (piece.text.empty()) throw std::invalid_argument("scripted gguf: empty control text");
          id = vocab.add(piece.text, control, 0.0f);
        } else if (vocab.types[it->second] == control) {
          id = it->second;
        } else {
          throw std::invalid_argument("scripted gguf: control text names a non-control token: " + piece.text);
        }
        mark(id, "control '" + piece.text + "'");
        break;
      }
    }
    tokens.pieces.push_back(id);
  }

  // For a loop, the last piece's successor is the piece at loop_to, so generation cycles back; an
  // index past the end, or an empty script, is rejected.
  switch (script.end) {
    case ScriptEnd::end_of_turn: tokens.end = tokens.end_of_turn; break;
    case ScriptEnd::end_of_sequence: tokens.end = tokens.eos; break;
    case ScriptEnd::loop:
      if (script.loop_to >= tokens.pieces.size()) {
        throw std::invalid_argument("scripted gguf: loop_to out of range (or a loop without pieces)");
      }
      tokens.end = tokens.pieces[script.loop_to];
      break;
  }

  const auto n_vocab = static_cast<std::int64_t>(vocab.texts.size());
  tokens.n_vocab = static_cast<std::int32_t>(n_vocab);
  // At least as wide as the vocabulary so each token owns a one-hot position: with 268 tokens,
  // (268 + 63) / 64 * 64 = 320, giving 5 heads.
  const std::int64_t n_embd =
      (std::max({n_vocab, head_dim, size.min_embd}) + head_dim - 1) / head_dim * head_dim;
  const std::int64_t n_head = n_embd / head_dim;

  // Successor map: <0x0A> -> piece 0 -> piece 1 -> ... -> end.
  std::vector<std::pair<std::int32_t, std::int32_t>> successor;  // (token, next)
  // The chain begins at the line-feed token, the last token of the prompt.
  std::int32_t prev = tokens.newline;
  for (std::int32_t id : tokens.pieces) {
    successor.emplace_back(prev, id);
    prev = id;
  }
  successor.emplace_back(prev, tokens.end);

  // Runner-ups: (token, runner-up, logit).
  struct RunnerUpLogit {
    std::int32_t token, next;
    float logit;
  };
  std::vector<RunnerUpLogit> runner_ups;
  // successor[i + 1] pairs piece i with its scripted next token, because successor[0] is the
  // line-feed entry.
  for (std::size_t i = 0; i < script.pieces.size(); ++i) {
    const auto& r = script.pieces[i].runner_up;
    if (!r) continue;
    if (r->piece != ScriptPiece::RunnerUp::end_of_turn && r->piece >= tokens.pieces.size()) {
      throw std::invalid_argument("scripted gguf: runner-up out of range");
    }
    // Written as a negated conjunction so a NaN logit fails the check too.
    if (!(r->logit > 0.0f && r->logit < successor_logit)) {
      throw std::invalid_argument("scripted gguf: runner-up logit must lie in (0, 50)");
    }
    const std::int32_t next =
        r->piece == ScriptPiece::RunnerUp::end_of_turn ? tokens.end_of_turn : tokens.pieces[r->piece];
    const std::int32_t scripted = successor[i + 1].second;
    // An equal runner-up would overwrite the scripted successor's logit of 50 with its lower one,
    // since runner-ups are written afterwards.
    if (next == scripted) throw std::invalid_argument("scripted gguf: runner-up equals the scripted successor");
    runner_ups.push_back({tokens.pieces[i], next, r->logit});
  }

  // Metadata.
  std::unique_ptr<gguf_context, GgufContextDeleter> gguf(gguf_init_empty());
  gguf_context* g = gguf.get();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "ombrit scripted test model");
  // Matches the tensors below, which are all created as F32.
  gguf_set_val_u32(g, "general.file_type", 0);  // all F32
  gguf_set_val_u32(g, "llama.context_length", 4096);
  gguf_set_val_u32(g, "llama.embedding_length", static_cast<std::uint32_t>(n_embd));
  gguf_set_val_u32(g, "llama.block_count", static_cast<std::uint32_t>(size.n_layer));
  gguf_set_val_u32(g, "llama.feed_forward_length", static_cast<std::uint32_t>(n_ff));
  gguf_set_val_u32(g, "llama.attention.head_count", static_cast<std::uint32_t>(n_head));
  // Key/value heads equal query heads, so attention is not grouped.
  gguf_set_val_u32(g, "llama.attention.head_count_kv", static_cast<std::uint32_t>(n_head));
  gguf_set_val_u32(g, "llama.rope.dimension_count", static_cast<std::uint32_t>(head_dim));
  gguf_set_val_f32(g, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
  gguf_set_val_u32(g, "llama.vocab_size", static_cast<std::uint32_t>(n_vocab));

  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  std::vector<const char*> texts;
  // The pointers stay valid because vocab.texts is not changed after this point.
  for (const std::string& t : vocab.texts) texts.push_back(t.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(tokens.bos));
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(tokens.eos));
  gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
  gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", false);

  // Tensors (all F32).
  struct TensorShape {
    std::string name;
    // The product used for sizing treats ne1 == 0 as 1, so a one-dimensional tensor counts ne0
    // floats.
    std::int64_t ne0, ne1;  // ne1 == 0: one dimension
  };
  std::vector<TensorShape> shapes = {
      {"token_embd.weight", n_embd, n_vocab},
      {"output_norm.weight", n_embd, 0},
      {"output.weight", n_embd, n_vocab},
  };
  for (std::int64_t b = 0; b < size.n_layer; ++b) {
    const std::string blk = "blk." + std::to_string(b) + ".";
    shapes.push_back({blk + "attn_norm.weight", n_embd, 0});
    shapes.push_back({blk + "attn_q.weight", n_embd, n_embd});
    shapes.push_back({blk + "attn_k.weight", n_embd, n_embd});
    shapes.push_back({blk + "attn_v.weight", n_embd, n_embd});
    shapes.push_back({blk + "attn_output.weight", n_embd, n_embd});
    shapes.push_back({blk + "ffn_norm.weight", n_embd, 0});
    shapes.push_back({blk + "ffn_gate.weight", n_embd, n_ff});
    shapes.push_back({blk + "ffn_up.weight", n_embd, n_ff});
    shapes.push_back({blk + "ffn_down.weight", n_ff, n_embd});
  }
  // Per tensor: ggml's bookkeeping overhead, the F32 data and 64 spare bytes for alignment;
  // token_embd at 320 x 268 alone needs 343,040 data bytes.
  std::size_t bytes = 0;
  for (const TensorShape& s : shapes) bytes += ggml_tensor_overhead() + static_cast<std::size_t>(s.ne0 * std::max<std::int64_t>(s.ne1, 1)) * sizeof(float) + 64;
  // no_alloc is false, so ggml allocates the data inside the context and t->data can be filled
  // here.
  ggml_init_params params = {bytes, nullptr, false};
  std::unique_ptr<ggml_context, GgmlContextDeleter> ctx(ggml_init(params));
  if (!ctx) throw std::runtime_error("scripted gguf: ggml_init failed");

  for (const TensorShape& s : shapes) {
    ggml_tensor* t = s.ne1 == 0 ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, s.ne0)
                                : ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, s.ne0, s.ne1);
    ggml_set_name(t, s.name.c_str());
    auto* data = static_cast<float*>(t->data);
    // Everything starts at zero, so the attention and FFN projections stay zero and only the cases
    // below set values.
    std::fill(data, data + ggml_nelements(t), 0.0f);
    const std::string& name = s.name;
    if (name == "token_embd.weight") {
      // Token tok's row has a single 1 at position tok, which needs n_embd >= n_vocab.
      for (std::int64_t tok = 0; tok < n_vocab; ++tok) data[tok * n_embd + tok] = 1.0f;  // one-hot
    } else if (name == "output_norm.weight") {
      // RMS norm turns a one-hot vector into sqrt(n_embd) at the hot position: scale back to 1.
      std::fill(data, data + n_embd, 1.0f / std::sqrt(static_cast<float>(n_embd)));
    } else if (name.ends_with(".attn_norm.weight") || name.ends_with(".ffn_norm.weight")) {
      std::fill(data, data + n_embd, 1.0f);
    } else if (name == "output.weight") {
      // Row `next`, column `tok`: with the hidden state one-hot at tok and scaled back to 1, the
      // logit of `next` is 50 and every other logit is 0 except runner-ups.
      for (auto [tok, next] : successor) data[static_cast<std::int64_t>(next) * n_embd + tok] = successor_logit;
      for (const RunnerUpLogit& r : runner_ups) data[static_cast<std::int64_t>(r.next) * n_embd + r.token] = r.logit;
    }
    gguf_add_tensor(g, t);
  }

  std::error_code ec;
  // Clears any existing file first; the error code is ignored so a missing file is not an error.
  std::filesystem::remove(path, ec);
  // The false argument writes the tensor data as well as the metadata.
  if (!gguf_write_to_file(g, path.c_str(), false)) {
    throw std::runtime_error("scripted gguf: cannot write " + path.string());
  }
  return tokens;
}

namespace {
// The text a piece contributes to the output; control pieces contribute nothing.
std::string rendered(const ScriptPiece& piece) {
  switch (piece.kind) {
    case ScriptPiece::Kind::word: return piece.text;
    case ScriptPiece::Kind::byte: return std::string(1, static_cast<char>(piece.value));
    case ScriptPiece::Kind::control: return {};
  }
  return {};
}
}  // namespace

// Renders the first `count` generated pieces, wrapping to loop_to for a loop and stopping at the
// end otherwise: pieces A B C with loop_to 1 and count 5 give A B C B C.
std::string scripted_text(const GenerationScript& script, std::size_t count) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; n < count; ++n) {
    if (i == script.pieces.size()) {
      if (script.end != ScriptEnd::loop) break;
      i = script.loop_to;
    }
    out += rendered(script.pieces[i++]);
  }
  return out;
}

std::size_t scripted_token_count(const GenerationScript& script, std::size_t cap) {
  // A looping script always fills the cap; otherwise the end token is not counted, only the
  // pieces.
  if (script.end == ScriptEnd::loop) return cap;
  return std::min(script.pieces.size(), cap);
}

}  // namespace ombrit::test_models
