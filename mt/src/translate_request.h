// TranslateRequest: the arguments of one "traduzir", viewed out of the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrit/sidecar/json_value.h"

namespace ombrit::mt {

// Views into the request header and into a context list the caller owns; valid
// only while both live. A field whose JSON value is not a string is empty
// (`origem`: absent).
struct TranslateRequest {
  std::string_view texto;
  const std::vector<std::string>* contexto = nullptr;  // never null once built
  std::string_view de;
  std::string_view para;
  std::optional<std::string_view> origem;
};

// Copies of the elements of `elements` that are JSON strings, in order.
[[nodiscard]] std::vector<std::string> collect_context_strings(const JsonArray& elements);

// Views the request's "texto", "de", "para" and "origem"; `contexto` must
// outlive the result.
[[nodiscard]] TranslateRequest make_translate_request(const JsonValue& header,
                                                      const std::vector<std::string>& contexto);

}  // namespace ombrit::mt
