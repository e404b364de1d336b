// Texts of the llama.cpp binding layer's errors.
#include "llama_errors.h"

namespace ombrit::mt::llama {

// Only 1 and -1 get their own wording; any other value, positive or negative, falls to the
// default, so 2 gives "Decode Error 2: unknown".
std::string decode_error_text(std::int32_t result) {
  switch (result) {
    case 1:
      return "Decode Error 1: NoKvCacheSlot";
    case -1:
      return "Decode Error -1: n_tokens == 0";
    default:
      return "Decode Error " + std::to_string(result) + ": unknown";
  }
}

// `position` is printed in decimal exactly as the caller passes it.
std::string nul_byte_text(std::size_t position) {
  return "nul byte found in provided data at position: " + std::to_string(position);
}

// The number shown is whatever capacity the caller passes, printed in decimal.
std::string insufficient_space_text(std::size_t capacity) {
  return "Insufficient Space of " + std::to_string(capacity);
}

}  // namespace ombrit::mt::llama
