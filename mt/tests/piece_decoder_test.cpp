// PieceDecoder (and the WHATWG decoders under it): characters split across
// pieces, malformed input, BOM sniffing, and the dropped incomplete tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "piece_decoder.h"
#include "utf_stream_decoders.h"

namespace ombrit::mt {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

std::string decode_pieces(const std::vector<std::string>& pieces) {
  PieceDecoder decoder;
  std::string out;
  for (const std::string& piece : pieces) decoder.decode(piece, out);
  return out;
}

// The text is cut into two pieces at every byte position, and into single
// bytes: the output must not depend on where the pieces end.
TEST(PieceDecoderTest, OutputDoesNotDependOnPieceBoundaries) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"Ol\xC3\xA1 mundo", "Ol\xC3\xA1 mundo"},
      {"\xE6\xBC\xA2\xE5\xAD\x97", "\xE6\xBC\xA2\xE5\xAD\x97"},
      {"a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b"},
      {"\xF0\xA0\x80\x8B", "\xF0\xA0\x80\x8B"},  // U+2000B, a rare ideograph
      // Malformed: one U+FFFD per maximal ill-formed subpart, the breaking byte read again.
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC3" "A", kFffd + "A"},
      {"\xE2\x82" "A", kFffd + "A"},
      {"\xF0\x9F\x98" "A", kFffd + "A"},
      {"\xC0\xAF", kFffd + kFffd},             // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", kFffd + kFffd},
      // BOM sniffing happens once, at the start of the stream.
      {"\xEF\xBB\xBFHi", "Hi"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFHi", "\xEF\xBB\xBFHi"},
      {"Hi\xEF\xBB\xBF", "Hi\xEF\xBB\xBF"},
      {"\xEF\xBB" "A", kFffd + "A"},
      {"\xFE" "A", kFffd + "A"},
      {"\xFF" "A", kFffd + "A"},
      {"\xFF\xFE" "H\0i\0\x3D\xD8\x00\xDE"s, "Hi\xF0\x9F\x98\x80"},
      {"\xFE\xFF\0H\0i"s, "Hi"},
      {"\xFF\xFE\x00\xD8" "A\0"s, kFffd + "A"},  // unpaired lead surrogate
      {"\xFF\xFE\x00\xDC" "A\0"s, kFffd + "A"},  // lone trail surrogate
      // An incomplete tail is dropped without a replacement.
      {"abc\xE2\x82", "abc"},
      {"abc\xF0\x9F\x98", "abc"},
      {"\xEF\xBB", ""},
      {"\xFF\xFE" "H\0i"s, "H"},
      {"\xFF\xFE\x3D\xD8"s, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_pieces({c.bytes}), c.text) << "whole";
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(decode_pieces({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.text)
          << "cut at " << cut << " of case with " << c.bytes.size() << " bytes";
    }
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(decode_pieces(bytes), c.text) << "byte by byte";
  }
}

TEST(PieceDecoderTest, CharacterComesOutWithThePieceThatCompletesIt) {
  PieceDecoder decoder;
  std::string out;
  decoder.decode("\xF0\x9F", out);
  EXPECT_EQ(out, "");
  decoder.decode("\x98", out);
  EXPECT_EQ(out, "");
  decoder.decode("\x80!", out);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80!");
}

TEST(DecodeUtf8LossyTest, IncompleteEndBecomesOneReplacement) {
  EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
  EXPECT_EQ(decode_utf8_lossy("GPU\xE2\x82"), "GPU" + kFffd);
  EXPECT_EQ(decode_utf8_lossy("\xFF" "x\xC3"), kFffd + "x" + kFffd);
  EXPECT_EQ(decode_utf8_lossy("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // no BOM removal
}

}  // namespace
}  // namespace ombrit::mt
