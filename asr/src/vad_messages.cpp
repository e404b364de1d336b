// Texts of the "[vad] " lines and their writing to standard error.
#include "vad_messages.h"

#include <unistd.h>

#include <cerrno>

#include "whisper_binding.h"

namespace ombrit::asr {

// The file-system error text goes inside the parentheses unchanged, for example "File exists (os
// error 17)".
std::string vad_not_written_line(std::string_view file_system_error) {
  std::string line = "[vad] não gravei o modelo do VAD (";
  line += file_system_error;
  line += ") — transcrição sem VAD\n";
  return line;
}

std::string vad_not_loaded_line() {
  std::string line = "[vad] não carregou (";
  line += NO_RESULT_SHORT_FORM;
  line += ") — transcrição sem VAD\n";
  return line;
}

std::string vad_failed_line() {
  std::string line = "[vad] falhou neste trecho (";
  line += NO_RESULT_SHORT_FORM;
  line += ") — transcreve inteiro\n";
  return line;
}

void write_diagnostic_line(std::string_view line) {
  // A partial write drops the bytes already written and loops for the rest; an interrupted call is
  // retried, while any other error or a zero-byte write abandons the remainder, so the loop cannot
  // spin.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ombrit::asr
