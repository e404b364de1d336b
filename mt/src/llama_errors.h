// The fixed English texts in which the llama.cpp binding layer reports
// llama.cpp's failures; they reach "erro" unchanged behind the step prefixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrit::mt::llama {

// The binding layer's error: one fixed text naming llama.cpp's failure.
struct LlamaError {
  std::string text;
};

inline constexpr std::string_view NULL_RESULT = "null result from llama cpp";        // model load
inline constexpr std::string_view NULL_REFERENCE = "null reference from llama.cpp";  // context
inline constexpr std::string_view NUMBER_TOO_LARGE = "number too large to fit in target type";
inline constexpr std::string_view BACKEND_ALREADY_INITIALISED = "BackendAlreadyInitialized";
inline constexpr std::string_view NO_PIECE = "Unknown Token Type";

// llama_decode's non-zero result: "Decode Error 1: NoKvCacheSlot",
// "Decode Error -1: n_tokens == 0", else "Decode Error <r>: unknown".
[[nodiscard]] std::string decode_error_text(std::int32_t result);

// "nul byte found in provided data at position: <position>"
[[nodiscard]] std::string nul_byte_text(std::size_t position);

// "Insufficient Space of <capacity>": adding to a full batch.
[[nodiscard]] std::string insufficient_space_text(std::size_t capacity);

}  // namespace ombrit::mt::llama
