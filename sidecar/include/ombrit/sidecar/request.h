// Request framing on standard input: one JSON line, then an optional raw
// payload whose length the line's "bytes" announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/reader.h"

namespace ombrit {

inline constexpr std::size_t STDIN_BUFFER_BYTES = 8192;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 0x4000000;  // 64 MiB, inclusive

// Allocator of payload buffers. Every byte of a payload is read into before it
// is used, so elements are default-initialised (not zeroed), and large buffers
// are placed on transparent huge pages where the kernel offers them: a 64 MiB
// payload then costs a few dozen page faults instead of sixteen thousand.
template <class T>
struct PayloadAllocator {
  using value_type = T;
  PayloadAllocator() = default;
  template <class U>
  PayloadAllocator(const PayloadAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_payload_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_payload_bytes(p, n * sizeof(T)); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  friend bool operator==(const PayloadAllocator&, const PayloadAllocator&) = default;

  // Throw std::bad_alloc on failure, like operator new.
  static void* allocate_payload_bytes(std::size_t bytes);
  static void free_payload_bytes(void* p, std::size_t bytes) noexcept;
};

using Payload = std::vector<std::uint8_t, PayloadAllocator<std::uint8_t>>;

struct Request {
  JsonValue header;
  Payload payload;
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
