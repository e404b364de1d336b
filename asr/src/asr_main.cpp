// The command loop of ombrit-asr: "ping", "sair", "abortar", "carregar" and
// "transcrever", one request at a time.
#include "asr_main.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "log_sink.h"
#include "ombrit/sidecar/debug_form.h"
#include "ombrit/sidecar/reply.h"
#include "ombrit/sidecar/request.h"

namespace ombrit::asr {
namespace {

// Every failure reply has this shape: the message under "erro" and "ok" false.
JsonValue error_reply(std::string text) {
  return JsonValue::object({{"erro", std::move(text)}, {"ok", false}});
}

JsonValue handle_carregar(const JsonValue& header, ModelSlot& slot) {
  const std::string* modelo = header.find_string("modelo");
  if (modelo == nullptr) return error_reply("sem modelo");
  std::optional<std::string> idioma;
  if (const std::string* given = header.find_string("idioma")) idioma = *given;

  // The capture keeps only the first back-end line offered after a reset, so clearing it here
  // makes the reply report what this load logged, not an earlier load.
  CAPTURED_BACKEND.reset();
  auto loaded = LocalRecognizer::load(*modelo, std::move(idioma));
  if (!loaded) return error_reply(asr_error_text(loaded.error()));
  // The old model is released only after the new one has loaded, so a failed "carregar" leaves the
  // previous model in the slot and still serving.
  release_recognizer(slot);
  slot.emplace(std::move(*loaded));

  JsonValue backend;
  // "backend" stays null unless a device name was captured; a "no GPU found" line, or no back-end
  // line at all, also gives null.
  if (auto name = CAPTURED_BACKEND.value().reported_name()) backend = JsonValue(std::move(*name));
  return JsonValue::object({{"backend", std::move(backend)}, {"ok", true}});
}

JsonValue handle_transcrever(const Request& request, ModelSlot& slot) {
  // Without a loaded model the payload is not even decoded.
  if (!slot) return error_reply("modelo não carregado");
  const std::vector<std::int16_t> samples = payload_to_samples(request.payload);
  auto result = slot->transcribe(samples, SAMPLE_RATE_HZ);
  if (!result) return error_reply(asr_error_text(result.error()));
  JsonValue idioma;
  if (result->idioma) idioma = JsonValue(*result->idioma);
  JsonValue reply =
      JsonValue::object({{"idioma", std::move(idioma)}, {"ok", true}, {"texto", result->texto}});
  // The transcription's text and language are freed once the reply has been built from them.
  release_transcription(*result);
  return reply;
}

}  // namespace

std::vector<std::int16_t> payload_to_samples(std::span<const std::uint8_t> payload) {
  std::vector<std::int16_t> samples;
  samples.reserve(payload.size() / 2);
  // The i + 1 bound skips a last odd byte: five bytes give two samples. The low byte comes first,
  // so 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1.
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    const auto bits = static_cast<std::uint16_t>(payload[i] | (payload[i + 1] << 8));
    samples.push_back(static_cast<std::int16_t>(bits));
  }
  return samples;
}

void release_recognizer(ModelSlot& slot) { slot.reset(); }

void release_transcription(Transcription& transcription) {
  // Swapping with an empty string gives back the text's storage, which clear() would keep.
  std::string().swap(transcription.texto);
  transcription.idioma.reset();
}

void asr_main() {
  // Only a successfully installed sink opens the facade, at Info.
  (void)install_backend_log_sink();
  install_fault_handlers();
  prepare_standard_streams();
  FdSource input(STDIN_FILENO);
  BufferedReader reader(input, STDIN_BUFFER_BYTES);
  FdOutput output(STDOUT_FILENO);
  ModelSlot slot;

  for (;;) {
    ReadOutcome outcome = read_request(reader);
    // At the end of input the loop stops without a reply; after a read error it sends one error
    // reply and then stops.
    if (std::holds_alternative<EndOfInput>(outcome)) break;
    if (auto* failure = std::get_if<ReadError>(&outcome)) {
      (void)write_reply(output, error_reply(failure->text));
      break;
    }
    const Request& request = std::get<Request>(outcome);
    const std::string* cmd = request.header.find_string("cmd");
    // A missing or non-string "cmd" leaves name empty and falls to the unknown-command branch.
    const std::string_view name = cmd != nullptr ? std::string_view(*cmd) : std::string_view();

    JsonValue reply;
    if (cmd != nullptr && name == "ping") {
      reply = JsonValue::object({{"motor", "ombrit-asr"}, {"ok", true}});
    } else if (cmd != nullptr && name == "sair") {
      break;
    } else if (cmd != nullptr && name == "abortar") {
      // The process ends here with no reply and without releasing the model.
      std::abort();
    } else if (cmd != nullptr && name == "carregar") {
      reply = handle_carregar(request.header, slot);
    } else if (cmd != nullptr && name == "transcrever") {
      reply = handle_transcrever(request, slot);
    } else {
      // An absent command is passed as nullopt, so debug_form gets it apart from an empty string.
      std::optional<std::string_view> shown;
      if (cmd != nullptr) shown = name;
      reply = error_reply("comando desconhecido: " + debug_form(shown));
    }
    // A failed write also ends the loop, and the model is still released below.
    if (!write_reply(output, reply)) break;
  }
  release_recognizer(slot);
}

}  // namespace ombrit::asr
