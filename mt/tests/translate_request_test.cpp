// TranslateRequest: which request fields reach the translator, and as what.
#include <gtest/gtest.h>

#include "ombrit/sidecar/json_value.h"
#include "translate_request.h"

namespace ombrit::mt {
namespace {

// Only string elements are kept, in their order; numbers, null and a nested array are dropped even
// when the array holds a string, and input with no strings gives an empty list.
TEST(TranslateRequestTest, ContextKeepsOnlyStringsInOrder) {
  const JsonArray elements = {JsonValue(1), JsonValue("um"), JsonValue(nullptr), JsonValue("dois"),
                              JsonValue(JsonArray{JsonValue("fundo")})};
  EXPECT_EQ(collect_context_strings(elements), (std::vector<std::string>{"um", "dois"}));
  EXPECT_TRUE(collect_context_strings({JsonValue(true)}).empty());
}

// A field of the wrong JSON type reads as absent: texto and para become empty strings and origem
// has no value, while a string field such as de passes through unchanged.
TEST(TranslateRequestTest, FieldsOfAnotherTypeCountAsAbsent) {
  const JsonValue header = JsonValue::object({{"cmd", "traduzir"},
                                              {"texto", JsonValue(5)},
                                              {"de", "pt"},
                                              {"para", JsonValue(nullptr)},
                                              {"origem", JsonValue(false)}});
  const std::vector<std::string> contexto;
  const TranslateRequest request = make_translate_request(header, contexto);
  EXPECT_EQ(request.texto, "");
  EXPECT_EQ(request.de, "pt");
  EXPECT_EQ(request.para, "");
  EXPECT_FALSE(request.origem.has_value());

  // Once origem is a string it is set, and texto is read as given.
  const JsonValue with_origem = JsonValue::object({{"origem", "chat"}, {"texto", "oi"}});
  const TranslateRequest second = make_translate_request(with_origem, contexto);
  EXPECT_EQ(second.texto, "oi");
  EXPECT_EQ(second.origem, "chat");
}

}  // namespace
}  // namespace ombrit::mt
