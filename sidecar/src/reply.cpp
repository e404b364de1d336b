// write_reply: one compact JSON line, written whole, then flushed.
#include "ombrit/sidecar/reply.h"

#include "ombrit/sidecar/json_writer.h"

namespace ombrit {

std::expected<void, WriteFailed> write_reply(Output& out, const JsonValue& reply) {
  std::string line;
  append_json(line, reply);
  line.push_back('\n');
  if (auto w = out.write_all(line); !w) return std::unexpected(WriteFailed{w.error()});
  if (auto f = out.flush(); !f) return std::unexpected(WriteFailed{f.error()});
  return {};
}

}  // namespace ombrit
