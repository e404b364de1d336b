// ombrit-echo: the smallest program on the shared runtime. It answers "ping",
// ends on "sair", reports the GPU probe on "gpu", and answers every other
// request with the number of payload bytes it carried. Useful to check the
// framing from a host without loading any model.
#include <unistd.h>

#include <variant>

#include "ombrit/sidecar/debug_form.h"
#include "ombrit/sidecar/gpu_probe.h"
#include "ombrit/sidecar/reply.h"
#include "ombrit/sidecar/request.h"

int main() {
  using namespace ombrit;
  prepare_standard_streams();
  FdSource in(STDIN_FILENO);
  BufferedReader reader(in, STDIN_BUFFER_BYTES);
  FdOutput out(STDOUT_FILENO);
  for (;;) {
    ReadOutcome outcome = read_request(reader);
    if (std::holds_alternative<EndOfInput>(outcome)) break;
    if (auto* err = std::get_if<ReadError>(&outcome)) {
      (void)write_reply(out, JsonValue::object({{"erro", err->text}, {"ok", false}}));
      break;
    }
    const Request& req = std::get<Request>(outcome);
    const std::string* cmd = req.header.find_string("cmd");
    JsonValue reply;
    if (cmd != nullptr && *cmd == "sair") break;
    if (cmd != nullptr && *cmd == "ping") {
      reply = JsonValue::object({{"motor", "ombrit-echo"}, {"ok", true}});
    } else if (cmd != nullptr && *cmd == "gpu") {
      reply = JsonValue::object({{"gpu", gpu_available()}, {"ok", true}});
    } else if (cmd != nullptr && *cmd == "eco") {
      reply = JsonValue::object(
          {{"bytes", static_cast<std::uint64_t>(req.payload.size())}, {"ok", true}});
    } else {
      std::optional<std::string_view> name;
      if (cmd != nullptr) name = *cmd;
      reply = JsonValue::object({{"erro", "comando desconhecido: " + debug_form(name)}, {"ok", false}});
    }
    if (!write_reply(out, reply)) break;
  }
  return 0;
}
