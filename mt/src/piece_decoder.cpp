// BOM sniffing in front of the streaming UTF-8/UTF-16 decoders.
#include "piece_decoder.h"

namespace ombrit::mt {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

// True only when `bytes` is a proper prefix of `bom`: "\xEF" or "\xEF\xBB" for the UTF-8 mark.
// Equal lengths give false because the exact matches are tested first.
bool may_begin(std::string_view bom, std::string_view bytes) {
  return bytes.size() < bom.size() && bom.starts_with(bytes);
}

}  // namespace

void PieceDecoder::decode(std::string_view piece, std::string& out) {
  std::size_t pos = 0;
  // Bytes are taken one at a time only while undecided; the first decision stops the loop, leaving
  // the rest of the piece at `pos`.
  while (encoding_ == Encoding::Undecided && pos < piece.size()) {
    sniffed_.push_back(piece[pos++]);
    // A matched mark is cleared below and never decoded, so every byte-order mark is dropped from
    // the text.
    if (sniffed_ == kUtf8Bom) {
      encoding_ = Encoding::Utf8;
    } else if (sniffed_ == kUtf16BeBom) {
      encoding_ = Encoding::Utf16Be;
      utf16_ = Utf16StreamDecoder(true);
    } else if (sniffed_ == kUtf16LeBom) {
      encoding_ = Encoding::Utf16Le;
      utf16_ = Utf16StreamDecoder(false);
    } else if (may_begin(kUtf8Bom, sniffed_) || may_begin(kUtf16BeBom, sniffed_) ||
               may_begin(kUtf16LeBom, sniffed_)) {
      // Skips the clear, so a mark split over pieces ("\xFE" and then "\xFF") is still recognised.
      continue;
    } else {
      // No BOM: the bytes held so far are the start of the UTF-8 text.
      encoding_ = Encoding::Utf8;
      // The held bytes, for instance "\xEF" followed by "A", go to the UTF-8 decoder in their
      // original order.
      utf8_.decode(sniffed_, out);
    }
    sniffed_.clear();
  }
  const std::string_view rest = piece.substr(pos);
  if (encoding_ == Encoding::Utf8) {
    utf8_.decode(rest, out);
  } else if (encoding_ != Encoding::Undecided) {
    utf16_.decode(rest, out);
  }
}

}  // namespace ombrit::mt
