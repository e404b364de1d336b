// The decoder that turns the byte pieces of generated tokens into text.
#pragma once

#include <string>
#include <string_view>

#include "utf_stream_decoders.h"

namespace ombrit::mt {

// WHATWG "decode" over the concatenation of all pieces of one translation:
// byte-order-mark sniffing once, at the first bytes of the stream (a UTF-8 BOM
// is dropped; a UTF-16 BOM switches the rest of the stream to UTF-16), then
// UTF-8 with U+FFFD for malformed sequences. State carries across pieces, so a
// character split over several pieces comes out whole with the last of them.
// The end of the stream is never signalled: an incomplete tail is dropped.
class PieceDecoder {
 public:
  // Decodes the next piece and appends the text it completes to `out`.
  void decode(std::string_view piece, std::string& out);

 private:
  enum class Encoding { Undecided, Utf8, Utf16Le, Utf16Be };

  Encoding encoding_ = Encoding::Undecided;
  std::string sniffed_;  // leading bytes that may still begin a BOM
  Utf8StreamDecoder utf8_;
  Utf16StreamDecoder utf16_{false};
};

}  // namespace ombrit::mt
