// The English name of a target-language code, as the translation prompt names it.
#pragma once

#include <array>
#include <string_view>

namespace ombrit::mt {

struct LanguageName {
  std::string_view code;  // two ASCII lower-case letters
  std::string_view name;
};

// Compared in this order. "pt" has a second name for "pt-pt" (see language_name).
inline constexpr std::array<LanguageName, 24> LANGUAGE_NAMES{{
    {"pt", "Brazilian Portuguese"}, {"en", "English"},  {"es", "Spanish"},   {"fr", "French"},
    {"de", "German"},               {"it", "Italian"},  {"ja", "Japanese"},  {"zh", "Chinese"},
    {"ko", "Korean"},               {"ru", "Russian"},  {"ar", "Arabic"},    {"hi", "Hindi"},
    {"id", "Indonesian"},           {"vi", "Vietnamese"}, {"th", "Thai"},    {"tr", "Turkish"},
    {"nl", "Dutch"},                {"pl", "Polish"},   {"uk", "Ukrainian"}, {"sv", "Swedish"},
    {"el", "Greek"},                {"he", "Hebrew"},   {"cs", "Czech"},     {"ro", "Romanian"},
}};

inline constexpr std::string_view EUROPEAN_PORTUGUESE = "European Portuguese";

// Looks up the bytes of `para` before its first '-' (all of it without one),
// case-sensitively. "pt" gives "European Portuguese" when `para` is "pt-pt"
// with the region in any ASCII case, else "Brazilian Portuguese". Anything not
// in the table comes back as that leading piece of `para`, unchanged (possibly
// empty), so the result lives as long as `para` or the table.
[[nodiscard]] std::string_view language_name(std::string_view para);

}  // namespace ombrit::mt
