// Request framing on standard input: one JSON line, then an optional raw
// payload whose length the line's "bytes" announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/reader.h"

namespace ombrit {

inline constexpr std::size_t STDIN_BUFFER_BYTES = 8192;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 0x4000000;  // 64 MiB, inclusive

struct Request {
  JsonValue header;
  std::vector<std::uint8_t> payload;
};

struct EndOfInput {};

// A request that could not be read; `text` goes to the host verbatim.
struct ReadError {
  std::string text;
};

using ReadOutcome = std::variant<Request, EndOfInput, ReadError>;

// Reads one request (line and payload) through `reader`. Bytes beyond the
// request stay buffered in `reader` for the next call. After a ReadError the
// reader is left where the failure happened; callers stop reading.
[[nodiscard]] ReadOutcome read_request(BufferedReader& reader);

// The payload length announced by `header` (0 when none), per the "bytes" rule.
[[nodiscard]] std::uint64_t announced_payload_bytes(const JsonValue& header);

}  // namespace ombrit
