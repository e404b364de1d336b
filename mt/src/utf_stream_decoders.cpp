// WHATWG UTF-8 and UTF-16 decoders, streaming.
#include "utf_stream_decoders.h"

#include "ombrit/sidecar/unicode.h"

namespace ombrit::mt {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // In the start state a byte is ASCII, a valid lead byte, or invalid. The bytes 0x80 to 0xC1
    // and 0xF5 to 0xFF go straight to one U+FFFD.
    if (bytes_needed_ == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        bytes_needed_ = 1;
        code_point_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // These leads narrow the range allowed for the next byte only: E0 rules out overlong
        // forms, ED rules out surrogates, F0 rules out overlong four-byte forms, and F4 rules out
        // code points above U+10FFFF.
        if (b == 0xE0) lower_boundary_ = 0xA0;
        if (b == 0xED) upper_boundary_ = 0x9F;
        bytes_needed_ = 2;
        code_point_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_boundary_ = 0x90;
        if (b == 0xF4) upper_boundary_ = 0x8F;
        bytes_needed_ = 3;
        code_point_ = b & 0x07;
      } else {
        unicode::append_utf8(out, kReplacement);
      }
      continue;
    }
    // The reset also restores the default bounds, so the rejected byte is judged again as a new
    // lead. For example, E2 41 gives one U+FFFD and then "A".
    if (b < lower_boundary_ || b > upper_boundary_) {
      // The byte is not consumed: it starts afresh after the replacement.
      *this = Utf8StreamDecoder{};
      unicode::append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    lower_boundary_ = 0x80;
    upper_boundary_ = 0xBF;
    // Each continuation byte adds six bits. For example, E2 82 AC builds 0x2, then 0x82, then
    // 0x20AC.
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    if (++bytes_seen_ == bytes_needed_) {
      unicode::append_utf8(out, code_point_);
      *this = Utf8StreamDecoder{};
    }
  }
}

void Utf8StreamDecoder::finish(std::string& out) {
  // An unfinished sequence gives one U+FFFD, however many of its bytes were already taken.
  if (bytes_needed_ != 0) unicode::append_utf8(out, kReplacement);
  *this = Utf8StreamDecoder{};
}

void Utf16StreamDecoder::decode(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes are paired across calls. A byte left over at the end of one call is held in
    // leading_byte_ until the next call.
    if (!has_leading_byte_) {
      has_leading_byte_ = true;
      leading_byte_ = b;
      continue;
    }
    has_leading_byte_ = false;
    // For example, the bytes 00 41 give the unit 0x0041 when big-endian and 0x4100 when
    // little-endian.
    const auto unit = static_cast<char16_t>(big_endian_ ? (leading_byte_ << 8) | b
                                                        : (b << 8) | leading_byte_);
    code_unit(unit, out);
  }
}

void Utf16StreamDecoder::code_unit(char16_t unit, std::string& out) {
  const bool is_lead = unit >= 0xD800 && unit <= 0xDBFF;
  const bool is_trail = unit >= 0xDC00 && unit <= 0xDFFF;
  if (leading_surrogate_ != 0) {
    const char16_t lead = leading_surrogate_;
    leading_surrogate_ = 0;
    if (is_trail) {
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unicode::append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    // An unpaired leading surrogate; the unit itself is read again below.
    unicode::append_utf8(out, kReplacement);
  }
  if (is_lead) {
    leading_surrogate_ = unit;
  } else if (is_trail) {
    // A trailing surrogate with no leading surrogate before it becomes one U+FFFD by itself.
    unicode::append_utf8(out, kReplacement);
  } else {
    unicode::append_utf8(out, unit);
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Valid input gives the same number of output bytes. Each replacement takes three bytes, so
  // malformed input can grow beyond this reserve.
  out.reserve(bytes.size());
  Utf8StreamDecoder decoder;
  decoder.decode(bytes, out);
  decoder.finish(out);
  return out;
}

}  // namespace ombrit::mt
