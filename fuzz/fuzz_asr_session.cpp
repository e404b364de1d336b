// libFuzzer harness of a whole ombrit-asr session without a model (see
// session_harness.h for how a session runs and what it is held to).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "asr_main.h"
#include "ggml-backend.h"
#include "ombrit/sidecar/json_value.h"
#include "protocol_rules.h"
#include "session_harness.h"

namespace {

using ombrit::JsonValue;
using ombrit::fuzz::Expected;

Expected line(std::string text) { return {Expected::Kind::kLine, std::move(text), nullptr}; }
Expected error(std::string_view text) { return line(ombrit::fuzz::error_reply_line(text)); }

std::optional<Expected> expect(const JsonValue& header, int /*scratch_dir*/) {
  const std::string* cmd = header.find_string("cmd");
  if (cmd == nullptr) return line(ombrit::fuzz::unknown_command_line(header));
  const std::string& name = *cmd;
  if (name == "ping") return line(R"({"motor":"ombrit-asr","ok":true})");
  if (name == "sair") return Expected{Expected::Kind::kEnd, {}, nullptr};
  if (name == "abortar") return Expected{Expected::Kind::kAbort, {}, nullptr};
  if (name == "transcrever") return error("modelo não carregado");
  if (name == "carregar") {
    const std::string* path = header.find_string("modelo");
    if (path == nullptr) return error("sem modelo");
    if (ombrit::fuzz::path_may_leave_scratch(*path)) return std::nullopt;
    // whisper.cpp is not handed a path with U+0000; any other path names no
    // model in the empty scratch directory.
    const std::size_t nul = path->find('\0');
    if (nul != std::string::npos) {
      return error(
          "ASR indisponível: carregar modelo: A null byte was detected in a user-provided "
          "string. Index: " +
          std::to_string(nul));
    }
    return error("ASR indisponível: carregar modelo: Failed to create a new whisper context.");
  }
  return line(ombrit::fuzz::unknown_command_line(header));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ombrit::fuzz::init_session_harness();
  // whisper.cpp builds ggml's device registry at its first model load; building
  // it here, before the first fork, spares every child the Vulkan loader's
  // start-up.
  (void)ggml_backend_dev_count();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ombrit::fuzz::SessionProgram program{ombrit::asr::asr_main, expect};
  return ombrit::fuzz::run_session(program, data, size);
}
