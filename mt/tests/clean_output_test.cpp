// clean_output: turn markers, white space flattening and outer quotes.
#include <gtest/gtest.h>

#include <string>

#include "clean_output.h"

namespace ombrit::mt {
namespace {

TEST(CleanOutputTest, Table) {
  struct Case {
    std::string raw;
    std::string cleaned;
  };
  const Case cases[] = {
      {"Hello, world", "Hello, world"},
      {"  Hello,\n\n  world \t", "Hello, world"},
      // Every White_Space character separates words, NBSP and ideographic space included.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\x0B" "e\xC2\x85" "f", "a b c d e f"},
      // Not White_Space: U+200B, U+FEFF, U+180E and U+001F stay inside words.
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\x1F" "d", "a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\x1F" "d"},
      {"\"Hello\"", "Hello"},
      {"\"\"\"Hello\"\"", "Hello"},
      {"\" Hello \"", "Hello"},
      {"He said \"hi\" twice", "He said \"hi\" twice"},
      {"\"He said \"hi\"\"", "He said \"hi"},
      {"\xC2\xAB" "Ol\xC3\xA1" "\xC2\xBB", "\xC2\xAB" "Ol\xC3\xA1" "\xC2\xBB"},
      {"\xE2\x80\x9CHi\xE2\x80\x9D", "\xE2\x80\x9CHi\xE2\x80\x9D"},
      {"Hello<end_of_turn>world", "Hello world"},
      {"Hello<end_of_turn>", "Hello"},
      {"<end_of_turn><end_of_turn>x", "x"},
      {"<end_of_<end_of_turn>turn>", "<end_of_ turn>"},
      {"\"<end_of_turn>Hi<end_of_turn>\"", "Hi"},
      {"", ""},
      {" \n\t ", ""},
      {"\"\"", ""},
      {"\" \" \"", "\""},  // only the quotes at the very ends go
      {"\"\n\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_output(c.raw), c.cleaned) << "raw: \"" << c.raw << "\"";
  }
}

}  // namespace
}  // namespace ombrit::mt
