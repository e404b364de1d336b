// Reply writing on standard output: one compact JSON line per reply, written
// whole and flushed at once.
#pragma once

#include <expected>

#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/writer.h"

namespace ombrit {

struct WriteFailed {
  int os_error = 0;
};

// Writes `reply` as one line and flushes. Fails when the output refuses bytes
// (e.g. the host closed the pipe); nothing is retried.
[[nodiscard]] std::expected<void, WriteFailed> write_reply(Output& out, const JsonValue& reply);

}  // namespace ombrit
