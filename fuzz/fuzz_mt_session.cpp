// libFuzzer harness of a whole ombrit-mt session without a model (see
// session_harness.h for how a session runs and what it is held to).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ggml-backend.h"
#include "mt_main.h"
#include "ombrit/sidecar/json_value.h"
#include "protocol_rules.h"
#include "session_harness.h"

namespace {

using ombrit::JsonValue;
using ombrit::fuzz::Expected;

bool is_device_word(const std::string& word) {
  return word == "acelerador" || word == "dedicada" || word == "integrada" || word == "outro";
}

// {"dispositivos":[{"backend","descricao","memoria_mb","nome","tipo"}...],"ok":true}
bool listing_ok(const JsonValue& reply) {
  const ombrit::JsonObject* top = reply.as_object();
  if (top == nullptr || top->size() != 2) return false;
  const JsonValue* ok = reply.find("ok");
  const JsonValue* devices = reply.find("dispositivos");
  if (ok == nullptr || ok->as_bool() == nullptr || !*ok->as_bool()) return false;
  if (devices == nullptr || devices->as_array() == nullptr) return false;
  for (const JsonValue& device : *devices->as_array()) {
    const ombrit::JsonObject* fields = device.as_object();
    if (fields == nullptr || fields->size() != 5) return false;
    if (!device.find_string("backend") || !device.find_string("descricao") ||
        !device.find_string("nome") || !device.find_string("tipo")) {
      return false;
    }
    if (!is_device_word(*device.find_string("tipo"))) return false;
    const JsonValue* mib = device.find("memoria_mb");
    if (mib == nullptr || !mib->is_u64()) return false;
  }
  return true;
}

Expected line(std::string text) { return {Expected::Kind::kLine, std::move(text), nullptr}; }
Expected error(std::string_view text) { return line(ombrit::fuzz::error_reply_line(text)); }

std::optional<Expected> expect(const JsonValue& header, int scratch_dir) {
  const std::string* cmd = header.find_string("cmd");
  const std::string name = cmd != nullptr ? *cmd : std::string();
  if (cmd == nullptr) return line(ombrit::fuzz::unknown_command_line(header));
  if (name == "ping") return line(R"({"motor":"ombrit-mt","ok":true})");
  if (name == "sair") return Expected{Expected::Kind::kEnd, {}, nullptr};
  if (name == "abortar") return Expected{Expected::Kind::kAbort, {}, nullptr};
  if (name == "traduzir") return error("modelo não carregado");
  if (name == "dispositivos") return Expected{Expected::Kind::kListing, {}, listing_ok};
  if (name == "carregar") {
    const std::string* path = header.find_string("modelo");
    if (path == nullptr) return error("sem modelo");
    if (ombrit::fuzz::path_may_leave_scratch(*path)) return std::nullopt;
    // An existing path reaches llama.cpp, which finds no model in the empty
    // scratch directory; any other path is refused before that, one holding
    // U+0000 included.
    struct stat st{};
    const bool exists = path->find('\0') == std::string::npos &&
                        fstatat(scratch_dir, path->c_str(), &st, 0) == 0;
    return error(exists ? "tradutor indisponível: carregar modelo local: null result from llama cpp"
                        : "tradutor indisponível: tradutor local nao baixado");
  }
  return line(ombrit::fuzz::unknown_command_line(header));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ombrit::fuzz::init_session_harness();
  // ggml's device registry is built once per process; building it here, before
  // the first fork, spares every child the Vulkan loader's start-up.
  (void)ggml_backend_dev_count();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ombrit::fuzz::SessionProgram program{ombrit::mt::mt_main, expect};
  return ombrit::fuzz::run_session(program, data, size);
}
