// Timing and cap lines on standard error.
#include "timing_log.h"

#include <unistd.h>

#include <cerrno>

namespace ombrit::mt {

// The counts are written as plain decimal text; for example de "pt", para "en", 12 prompt tokens,
// 5 generated and 340 ms give "[mt-local] pt->en · prompt=12tok gen=5tok · 340ms" and a line feed.
std::string timing_line(std::string_view de, std::string_view para, std::size_t prompt_tokens,
                        std::int32_t generated, std::uint64_t elapsed_ms) {
  std::string line = "[mt-local] ";
  line += de;
  line += "->";
  line += para;
  line += " \u00B7 prompt=";
  line += std::to_string(prompt_tokens);
  line += "tok gen=";
  line += std::to_string(generated);
  line += "tok \u00B7 ";
  line += std::to_string(elapsed_ms);
  line += "ms\n";
  return line;
}

std::string cap_line(std::int32_t max_generated) {
  std::string line = "[mt-local]   \u26A0\uFE0F atingiu o teto de ";
  line += std::to_string(max_generated);
  line += " tokens (não parou no EOG \u2014 possível eco/loop).\n";
  return line;
}

void write_diagnostic(std::string_view line) {
  while (!line.empty()) {
    // write may take fewer bytes than asked, so the loop drops what was written and sends the
    // rest. It retries on EINTR and stops without a word on any other error.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ombrit::mt
