// The prompt byte limit: a prompt longer than this many bytes certainly
// tokenizes to more tokens than a context holds, so it can be refused without
// running llama.cpp's tokenizer, whose time grows faster than the text.
#pragma once

#include <cstddef>
#include <limits>

namespace ombrit::mt {

// What the limit needs to know of a model's vocabulary.
struct VocabularyShape {
  enum class Tokenizer { sentencepiece, bpe, other };
  Tokenizer tokenizer = Tokenizer::other;
  // Bytes of the longest stored token text (byte tokens such as <0x41>, control
  // and user-defined tokens included).
  std::size_t longest_token_text = 0;
  // Some token has llama.cpp's lstrip or rstrip attribute: matched as special
  // text in a prompt, it swallows the white space next to it, however long.
  bool strips_white_space = false;
};

inline constexpr std::size_t NO_PROMPT_BYTE_LIMIT = std::numeric_limits<std::size_t>::max();

// The largest prompt length in bytes that may still tokenize to at most
// `max_tokens` tokens; NO_PROMPT_BYTE_LIMIT when the vocabulary bounds nothing.
//
// Why it holds for SentencePiece and BPE vocabularies in llama.cpp: the
// tokenizer first cuts special-token texts out of the prompt (each one token
// standing for exactly its own text) and then tokenizes the pieces between
// them. SentencePiece turns each blank into the 3-byte "▁" (and may put one in
// front), never shortening the text; every token it emits is either a
// vocabulary token whose stored text equals the bytes it covers, or a byte token
// for one byte. Byte-level BPE spells every input byte as a character of one or
// two bytes and emits tokens whose stored text equals what they cover, or one
// token per byte. So one token covers at most L prompt bytes, L the longest token
// text (at least 1), and a prompt of more than max_tokens * L bytes has more than
// max_tokens tokens; the start and end tokens llama.cpp adds only raise the count.
// Two things break the argument, and then there is no limit: a token that strips
// white space (the stripped bytes belong to no token), and the other tokenizer
// families (WordPiece and Unigram normalize and drop white space). BPE relies on
// what every converted BPE vocabulary holds: each merge yields a vocabulary
// token and each byte has a token; a byte without one would be dropped.
[[nodiscard]] std::size_t prompt_byte_limit(const VocabularyShape& vocabulary, std::size_t max_tokens);

}  // namespace ombrit::mt
