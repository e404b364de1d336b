// The command loop of ombrit-mt: read, dispatch on "cmd", reply.
#include "mt_main.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device_list.h"
#include "llama_binding.h"
#include "local_translator.h"
#include "messages.h"
#include "ombrit/sidecar/debug_form.h"
#include "ombrit/sidecar/gpu_probe.h"
#include "ombrit/sidecar/reader.h"
#include "ombrit/sidecar/reply.h"
#include "ombrit/sidecar/request.h"
#include "ombrit/sidecar/writer.h"
#include "translate_request.h"
#include "translator_error.h"

namespace ombrit::mt {
namespace {

// Sent as "motor" in the ping reply.
constexpr std::string_view kProgramName = "ombrit-mt";

using ModelSlot = std::optional<LocalTranslator>;

// Every failure reply has this shape: the text under "erro" and "ok" false. Except after an
// unreadable request, the loop goes on after sending one.
JsonValue error_reply(std::string text) {
  return JsonValue::object({{"erro", JsonValue(std::move(text))}, {"ok", JsonValue(false)}});
}

JsonValue reply_ping() {
  return JsonValue::object({{"motor", JsonValue(kProgramName)}, {"ok", JsonValue(true)}});
}

// A failed load leaves the slot as it was; a successful one frees the previous
// model only after the new one has loaded.
JsonValue reply_carregar(ModelSlot& slot, const JsonValue& header) {
  // Without a "modelo" string the slot is left untouched.
  const std::string* path = header.find_string("modelo");
  if (path == nullptr) return error_reply(std::string(messages::NO_MODEL_FIELD));
  // The new model loads while the old one is still held, so for a moment both are in memory; a
  // failure here returns before the slot is touched.
  auto loaded = LocalTranslator::load(*path);
  if (!loaded) return error_reply(translator_error_text(loaded.error()));
  slot.reset();
  slot.emplace(std::move(*loaded));
  // "gpu" is whatever gpu_available() reports at the time of the reply.
  return JsonValue::object({{"gpu", JsonValue(gpu_available())}, {"ok", JsonValue(true)}});
}

JsonValue reply_traduzir(const ModelSlot& slot, const JsonValue& header) {
  if (!slot) return error_reply(std::string(messages::MODEL_NOT_LOADED));
  std::vector<std::string> contexto;
  // "contexto" is used only when it is an array; when it is missing or of another type, the
  // request gets an empty list.
  if (const JsonValue* field = header.find("contexto")) {
    if (const JsonArray* elements = field->as_array()) contexto = collect_context_strings(*elements);
  }
  auto translated = slot->translate(make_translate_request(header, contexto));
  if (!translated) return error_reply(translator_error_text(translated.error()));
  return JsonValue::object({{"ok", JsonValue(true)}, {"texto", JsonValue(std::move(*translated))}});
}

JsonValue reply_dispositivos() {
  return JsonValue::object({{"dispositivos", device_list_json(llama::list_backend_devices())},
                            {"ok", JsonValue(true)}});
}

std::optional<std::string_view> command_name(const JsonValue& header) {
  // With no "cmd" string the name is nullopt, which equals none of the command names below and so
  // ends in the unknown-command reply.
  const std::string* cmd = header.find_string("cmd");
  if (cmd == nullptr) return std::nullopt;
  return *cmd;
}

}  // namespace

void mt_main() {
  llama::install_fault_handlers();
  prepare_standard_streams();
  FdSource input(STDIN_FILENO);
  BufferedReader reader(input, STDIN_BUFFER_BYTES);
  FdOutput output(STDOUT_FILENO);
  ModelSlot slot;  // declared last: released first at the end of the run

  while (true) {
    // Each request is read whole before it is dispatched; commands run one at a time, in arrival
    // order.
    ReadOutcome outcome = read_request(reader);
    if (std::holds_alternative<EndOfInput>(outcome)) break;
    // A read error gets its error reply, whatever the write's outcome, and then the loop stops
    // without trying to read further.
    if (auto* failure = std::get_if<ReadError>(&outcome)) {
      (void)write_reply(output, error_reply(std::move(failure->text)));
      break;
    }
    const Request& request = std::get<Request>(outcome);
    const std::optional<std::string_view> name = command_name(request.header);

    // Every branch that does not leave the loop assigns the reply before it is written.
    JsonValue reply;
    if (name == "ping") {
      reply = reply_ping();
    } else if (name == "sair") {
      // "sair" gets no reply; leaving the loop lets the slot release the model.
      break;
    } else if (name == "abortar") {
      // Ends the process at once: no reply is written and the loaded model is not freed.
      std::abort();
    } else if (name == "carregar") {
      reply = reply_carregar(slot, request.header);
    } else if (name == "traduzir") {
      reply = reply_traduzir(slot, request.header);
    } else if (name == "dispositivos") {
      reply = reply_dispositivos();
    } else {
      reply = error_reply(std::string(messages::UNKNOWN_COMMAND) + debug_form(name));
    }
    // A failed write ends the loop, as there is no way left to report anything.
    if (!write_reply(output, reply)) break;
  }
}

}  // namespace ombrit::mt
