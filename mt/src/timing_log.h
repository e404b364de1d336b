// The "[mt-local] " lines a translation writes to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrit::mt {

// "[mt-local] <de>-><para> · prompt=<n>tok gen=<generated>tok · <ms>ms\n"
[[nodiscard]] std::string timing_line(std::string_view de, std::string_view para,
                                      std::size_t prompt_tokens, std::int32_t generated,
                                      std::uint64_t elapsed_ms);

// The line that follows the timing line when generation ran into the cap of
// `max_generated` tokens without an end-of-generation token.
[[nodiscard]] std::string cap_line(std::int32_t max_generated);

// Writes `line` to standard error whole, retrying short writes; a standard
// error that cannot be written is ignored.
void write_diagnostic(std::string_view line);

}  // namespace ombrit::mt
