// Incremental UTF-8 and UTF-16 decoders after the WHATWG Encoding Standard:
// bytes go in piece by piece, decoded text comes out as UTF-8, and a malformed
// sequence yields U+FFFD (one per maximal ill-formed subpart).
#pragma once

#include <string>
#include <string_view>

namespace ombrit::mt {

// WHATWG "UTF-8 decoder". A character split across calls comes out with the
// call that completes it.
class Utf8StreamDecoder {
 public:
  // Decodes `bytes` as the continuation of the stream and appends to `out`.
  void decode(std::string_view bytes, std::string& out);
  // Ends the stream: a character still incomplete becomes one U+FFFD.
  void finish(std::string& out);

 private:
  char32_t code_point_ = 0;
  int bytes_needed_ = 0;
  int bytes_seen_ = 0;
  unsigned char lower_boundary_ = 0x80;
  unsigned char upper_boundary_ = 0xBF;
};

// WHATWG "shared UTF-16 decoder", little- or big-endian.
class Utf16StreamDecoder {
 public:
  explicit Utf16StreamDecoder(bool big_endian) : big_endian_(big_endian) {}
  void decode(std::string_view bytes, std::string& out);

 private:
  void code_unit(char16_t unit, std::string& out);

  bool big_endian_;
  bool has_leading_byte_ = false;
  unsigned char leading_byte_ = 0;
  char16_t leading_surrogate_ = 0;  // 0: none
};

// `bytes` as UTF-8 text, each ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace ombrit::mt
