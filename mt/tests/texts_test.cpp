// The full texts ombrit-mt sends in "erro" and writes on standard error.
#include <gtest/gtest.h>

#include <string>

#include "llama_errors.h"
#include "messages.h"
#include "timing_log.h"
#include "translator_error.h"

namespace ombrit::mt {
namespace {

// The prefix depends only on the error kind, followed by ": " and the message; an empty message
// still leaves the prefix and the separator.
TEST(TextsTest, TranslatorErrorTextPutsThePrefixBeforeTheMessage) {
  EXPECT_EQ(translator_error_text({TranslatorError::Unavailable, "tradutor local nao baixado"}),
            "tradutor indisponível: tradutor local nao baixado");
  EXPECT_EQ(translator_error_text({TranslatorError::Failed, "modelo local devolveu vazio"}),
            "falha de tradução: modelo local devolveu vazio");
  EXPECT_EQ(translator_error_text({TranslatorError::Failed, ""}), "falha de tradução: ");
}

// Among the decode codes tried, only 1 and -1 have names; 2 and -3 show "unknown" with the number
// kept. The other texts carry their number once, and the prompt-too-long pair differ only in
// whether the token count is known.
TEST(TextsTest, BindingLayerTexts) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {llama::decode_error_text(1), "Decode Error 1: NoKvCacheSlot"},
      {llama::decode_error_text(-1), "Decode Error -1: n_tokens == 0"},
      {llama::decode_error_text(2), "Decode Error 2: unknown"},
      {llama::decode_error_text(-3), "Decode Error -3: unknown"},
      {llama::nul_byte_text(131), "nul byte found in provided data at position: 131"},
      {llama::insufficient_space_text(512), "Insufficient Space of 512"},
      {std::string(llama::NULL_RESULT), "null result from llama cpp"},
      {std::string(llama::NULL_REFERENCE), "null reference from llama.cpp"},
      {std::string(llama::NUMBER_TOO_LARGE), "number too large to fit in target type"},
      {messages::prompt_too_long(2049, 2048), "prompt grande demais: 2049 tokens (máximo 2048)"},
      {messages::prompt_too_long_uncounted(2048), "prompt grande demais: mais de 2048 tokens (máximo 2048)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The line puts the codes around "->", then the prompt and generated token counts and the
// milliseconds, separated by middle dots, ending in a line feed; empty codes leave "->" standing
// alone.
TEST(TextsTest, TimingLine) {
  EXPECT_EQ(timing_line("pt", "en-US", 57, 12, 340),
            "[mt-local] pt->en-US \u00B7 prompt=57tok gen=12tok \u00B7 340ms\n");
  EXPECT_EQ(timing_line("", "", 40, 0, 0), "[mt-local] -> \u00B7 prompt=40tok gen=0tok \u00B7 0ms\n");
}

// The expected text is given as escaped bytes, so the comparison is byte for byte; the count
// appears once and the line ends in a line feed.
TEST(TextsTest, CapLine) {
  EXPECT_EQ(cap_line(128),
            "[mt-local]   \xE2\x9A\xA0\xEF\xB8\x8F atingiu o teto de 128 tokens (n\xC3\xA3o parou no "
            "EOG \xE2\x80\x94 poss\xC3\xADvel eco/loop).\n");
}

}  // namespace
}  // namespace ombrit::mt
