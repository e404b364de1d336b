// Target-language code -> English language name.
#include "language_name.h"

namespace ombrit::mt {
namespace {

// This is only reached once the base is exactly "pt". Bytes are folded to lower case, ASCII only,
// and the length is checked first, so "pt-PT" matches while "pt", "pt-br" and "pt-ptx" do not.
bool is_european_portuguese(std::string_view para) {
  constexpr std::string_view kPtPt = "pt-pt";
  if (para.size() != kPtPt.size()) return false;
  for (std::size_t i = 0; i < para.size(); ++i) {
    char c = para[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPtPt[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view language_name(std::string_view para) {
  // Without a '-', find gives npos and substr keeps all of `para`. Only a two-byte base is looked
  // up, case-sensitively, so "pt-BR" gives Brazilian Portuguese while "PT-PT" and "por" come back
  // as "PT" and "por".
  const std::string_view base = para.substr(0, para.find('-'));
  if (base.size() == 2) {
    for (const LanguageName& row : LANGUAGE_NAMES) {
      if (row.code != base) continue;
      if (row.code == "pt" && is_european_portuguese(para)) return EUROPEAN_PORTUGUESE;
      return row.name;
    }
  }
  return base;
}

}  // namespace ombrit::mt
