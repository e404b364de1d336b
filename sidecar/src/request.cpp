// read_request: one request line (JSON) and the raw payload it announces.
#include "ombrit/sidecar/request.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "ombrit/sidecar/json_reader.h"
#include "ombrit/sidecar/unicode.h"

namespace ombrit {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kShortPayload = "failed to fill whole buffer";
constexpr std::string_view kPayloadTooLarge = "carga grande demais";
constexpr std::string_view kLineTooLong = "linha grande demais";
constexpr std::string_view kNoMemory = "memória insuficiente para a requisição";

// How reading a line ended, besides the bytes it took.
enum class LineEnd { kComplete, kReadError, kTooLong };

struct LineRead {
  LineEnd end = LineEnd::kComplete;
  int os_error = 0;
};

// Appends bytes up to and including the first line feed (or to the end of the
// input) to `line`. A line whose content passes MAX_PAYLOAD_BYTES without a
// line feed stops the read: an unbounded line would exhaust memory.
LineRead read_line(BufferedReader& reader, std::string& line) {
  for (;;) {
    auto avail = reader.fill();
    if (!avail) return {LineEnd::kReadError, avail.error()};
    std::string_view bytes = *avail;
    if (bytes.empty()) return {};
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t take =
        lf == nullptr ? bytes.size()
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
    line.append(bytes.data(), take);
    reader.consume(take);
    const std::size_t content = line.size() - (lf != nullptr ? 1 : 0);
    if (content > MAX_PAYLOAD_BYTES) return {LineEnd::kTooLong, 0};
    if (lf != nullptr) return {};
  }
}

// Fills `payload` completely: first from the reader's buffered bytes, then
// straight from the source, so no byte past the payload is ever taken.
std::expected<void, std::string> read_payload(BufferedReader& reader, Payload& payload) {
  std::size_t filled = 0;
  const std::size_t total = payload.size();
  char* dst = reinterpret_cast<char*>(payload.data());
  std::string_view held = reader.buffered();
  if (!held.empty()) {
    const std::size_t n = std::min(held.size(), total);
    std::memcpy(dst, held.data(), n);
    reader.consume(n);
    filled = n;
  }
  while (filled < total) {
    auto n = reader.source().read(std::span<char>(dst + filled, total - filled));
    if (!n) return std::unexpected(os_error_text(n.error()));
    if (*n == 0) return std::unexpected(std::string(kShortPayload));
    filled += *n;
  }
  return {};
}

ReadError failure(std::string_view text) { return ReadError{std::string(text)}; }

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

template <class T>
void* PayloadAllocator<T>::allocate_payload_bytes(std::size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  madvise(p, rounded, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
  return p;
}

template <class T>
void PayloadAllocator<T>::free_payload_bytes(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

template struct PayloadAllocator<std::uint8_t>;

std::uint64_t announced_payload_bytes(const JsonValue& header) {
  const JsonValue* bytes = header.find("bytes");
  if (bytes == nullptr) return 0;
  const std::uint64_t* n = bytes->as_u64();
  return n == nullptr ? 0 : *n;
}

ReadOutcome read_request(BufferedReader& reader) {
  try {
    std::string line;
    const LineRead r = read_line(reader, line);
    if (r.end == LineEnd::kTooLong) return failure(kLineTooLong);
    if (!unicode::is_valid_utf8(line)) {
      if (r.end == LineEnd::kReadError) return ReadError{os_error_text(r.os_error)};
      return failure(kInvalidUtf8);
    }
    if (r.end == LineEnd::kReadError) return ReadError{os_error_text(r.os_error)};
    if (line.empty()) return EndOfInput{};

    auto header = parse_json(unicode::trim_end(line));
    if (!header) return ReadError{header.error().display()};
    line = std::string();  // the line is no longer needed while the payload is held

    const std::uint64_t n = announced_payload_bytes(*header);
    if (n > MAX_PAYLOAD_BYTES) return failure(kPayloadTooLarge);
    Request request{std::move(*header), {}};
    if (n == 0) return request;
    request.payload.resize(static_cast<std::size_t>(n));
    if (auto filled = read_payload(reader, request.payload); !filled) {
      return ReadError{std::move(filled.error())};
    }
    return request;
  } catch (const std::bad_alloc&) {
    return failure(kNoMemory);
  }
}

}  // namespace ombrit
