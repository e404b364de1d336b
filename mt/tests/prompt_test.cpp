// language_name and build_prompt: the target-language lookup and the prompt bytes.
#include <gtest/gtest.h>

#include <string>

#include "language_name.h"
#include "prompt.h"

namespace ombrit::mt {
namespace {

// The piece before the first dash is matched case-sensitively, so "EN" and "PT-PT" come back
// unchanged, and "pt_PT" has no dash and stays whole. After "pt" only a subtag that equals "pt" in
// any case gives European Portuguese; "pt-ptx" and "pt-pt-x" stay Brazilian. A leading dash, as in
// "-en", leaves an empty piece and so an empty name.
TEST(LanguageNameTest, LooksUpTheCodeBeforeTheFirstDash) {
  struct Case {
    std::string para;
    std::string name;
  };
  const Case cases[] = {
      {"en", "English"},
      {"en-US", "English"},
      {"en-GB", "English"},
      {"zh-Hant-TW", "Chinese"},
      {"ro", "Romanian"},
      {"cs", "Czech"},
      {"pt", "Brazilian Portuguese"},
      {"pt-BR", "Brazilian Portuguese"},
      {"pt-br", "Brazilian Portuguese"},
      {"pt-", "Brazilian Portuguese"},
      {"pt-pt-x", "Brazilian Portuguese"},
      {"pt-ptx", "Brazilian Portuguese"},
      {"pt-pt", "European Portuguese"},
      {"pt-PT", "European Portuguese"},
      {"pt-Pt", "European Portuguese"},
      {"pt-pT", "European Portuguese"},
      // Unknown or differently cased codes come back as the leading piece.
      {"PT-PT", "PT"},
      {"pt_PT", "pt_PT"},
      {"EN", "EN"},
      {"En", "En"},
      {"xx", "xx"},
      {"fil", "fil"},
      {"fil-PH", "fil"},
      {"en ", "en "},
      {"\xC3\xA7", "\xC3\xA7"},
      {"", ""},
      {"-en", ""},
      {"e", "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(language_name(c.para), c.name) << "para: \"" << c.para << "\"";
  }
}

// The "-XX" region is not in the table, so each row must be reached through its leading piece
// alone and come back with that row's own name.
TEST(LanguageNameTest, EveryTableCodeMapsToItsName) {
  for (const LanguageName& row : LANGUAGE_NAMES) {
    EXPECT_EQ(language_name(std::string(row.code) + "-XX"), row.name) << row.code;
  }
}

// The expected bytes fix the Gemma turn markers and the instruction sentence around the language
// name and the text.
TEST(BuildPromptTest, WrapsInstructionAndTextInGemmaTurns) {
  EXPECT_EQ(build_prompt("English", "Olá, mundo"),
            "<start_of_turn>user\n"
            "Translate the following text to English. Return only the translation, with no "
            "comments or quotes.\n\n"
            "Olá, mundo<end_of_turn>\n<start_of_turn>model\n");
}

TEST(BuildPromptTest, EmptyNameAndEmptyTextLeaveTheirPlacesEmpty) {
  EXPECT_EQ(build_prompt("", ""),
            "<start_of_turn>user\n"
            "Translate the following text to . Return only the translation, with no comments "
            "or quotes.\n\n<end_of_turn>\n<start_of_turn>model\n");
}

// Quotes, CR LF, a tab and even "<end_of_turn>" in the text must appear unescaped just before the
// closing markers.
TEST(BuildPromptTest, TextGoesInByteForByte) {
  const std::string texto = "  \"a\"\r\nb<end_of_turn>\t";
  const std::string prompt = build_prompt("German", texto);
  const std::string expected_tail = "quotes.\n\n" + texto + "<end_of_turn>\n<start_of_turn>model\n";
  // ASSERT rather than EXPECT: with a shorter prompt the subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(prompt.size(), expected_tail.size());
  EXPECT_EQ(prompt.substr(prompt.size() - expected_tail.size()), expected_tail);
  // prompt_size must agree with the built prompt's length, for empty arguments too.
  EXPECT_EQ(prompt_size("German", texto), prompt.size());
  EXPECT_EQ(prompt_size("", ""), build_prompt("", "").size());
}

}  // namespace
}  // namespace ombrit::mt
