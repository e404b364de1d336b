// Builds the TranslateRequest of a "traduzir" header.
#include "translate_request.h"

namespace ombrit::mt {
namespace {

// A key that is missing, or whose value is not a string, gives an empty view rather than an error.
std::string_view string_field(const JsonValue& header, std::string_view key) {
  const std::string* s = header.find_string(key);
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

}  // namespace

std::vector<std::string> collect_context_strings(const JsonArray& elements) {
  std::vector<std::string> strings;
  for (const JsonValue& element : elements) {
    // Elements that are not strings are skipped, so the result can be shorter than the array.
    if (const std::string* s = element.as_string()) strings.push_back(*s);
  }
  return strings;
}

TranslateRequest make_translate_request(const JsonValue& header,
                                        const std::vector<std::string>& contexto) {
  TranslateRequest request;
  request.texto = string_field(header, "texto");
  // Only the address of the caller's vector is stored. The request is valid only while that vector
  // lives.
  request.contexto = &contexto;
  request.de = string_field(header, "de");
  request.para = string_field(header, "para");
  if (const std::string* origem = header.find_string("origem")) request.origem = *origem;
  return request;
}

}  // namespace ombrit::mt
