// libFuzzer harness of the request framing (read_request), JSON reader included.
//
// Input: the bytes a host writes to standard input. The harness reads requests
// until end of input or a read failure, twice: once with reads as large as the
// reader asks for, once with small reads of varying size. Both runs must give
// the same outcomes, and every outcome must fit the bytes it came from:
//   - a request consumed exactly its line (through the first line feed, or to
//     the end of the input) plus the payload "bytes" announced, and that
//     payload is the very bytes after the line feed;
//   - its header writes as JSON that reads back to the same value;
//   - end of input comes only when every byte was consumed;
//   - a failure carries one of the protocol's texts, and the one that says the
//     line is not UTF-8 comes exactly when the line is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrit/sidecar/json_reader.h"
#include "ombrit/sidecar/json_writer.h"
#include "ombrit/sidecar/reader.h"
#include "ombrit/sidecar/request.h"
#include "protocol_rules.h"
#include "utf8_check.h"

namespace {

using ombrit::fuzz::fail;

// Hands the input out in reads of at most `max_read` bytes (0: no limit),
// varying the size from read to read when limited.
class SlicedSource final : public ombrit::ByteSource {
 public:
  SlicedSource(std::string_view data, std::size_t max_read) : data_(data), max_read_(max_read) {}

  std::expected<std::size_t, int> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (max_read_ != 0) n = std::min(n, 1 + (reads_++ * 7) % max_read_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t handed_out() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t max_read_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

// One outcome, in a form two runs can be compared by.
struct Step {
  int kind;          // 0 request, 1 end of input, 2 failure
  std::string text;  // header as JSON, or the failure text
  std::size_t consumed;
  bool operator==(const Step&) const = default;
};

std::vector<Step> read_all(std::string_view input, std::size_t max_read) {
  SlicedSource source(input, max_read);
  ombrit::BufferedReader reader(source, ombrit::STDIN_BUFFER_BYTES);
  std::vector<Step> steps;
  std::size_t start = 0;  // first byte of the current request line
  for (;;) {
    ombrit::ReadOutcome outcome = ombrit::read_request(reader);
    const std::size_t consumed = source.handed_out() - reader.buffered().size();
    const std::size_t lf = input.find('\n', start);
    const std::size_t line_end = lf == std::string_view::npos ? input.size() : lf + 1;
    const std::string_view line = input.substr(start, line_end - start);

    if (std::holds_alternative<ombrit::EndOfInput>(outcome)) {
      if (start != input.size()) fail("end of input before the input ended", line);
      steps.push_back({1, {}, consumed});
      return steps;
    }
    if (const auto* error = std::get_if<ombrit::ReadError>(&outcome)) {
      const std::string& text = error->text;
      const bool utf8 = ombrit::fuzz::well_formed_utf8(line);
      if ((text == "stream did not contain valid UTF-8") == utf8) {
        fail("UTF-8 failure does not match the line", text);
      }
      if (!ombrit::fuzz::is_fixed_read_error_text(text) &&
          !ombrit::fuzz::is_json_error_text(text, line.size())) {
        fail("read failure text outside the protocol", text);
      }
      // A short payload drains the input; an oversized one takes nothing past its line.
      if (text == "failed to fill whole buffer" && consumed != input.size()) {
        fail("short payload left input unread", text);
      }
      if (text == "carga grande demais" && consumed != line_end) {
        fail("oversized payload was read from", text);
      }
      steps.push_back({2, text, consumed});
      return steps;
    }

    const ombrit::Request& request = std::get<ombrit::Request>(outcome);
    if (line.empty()) fail("request from no bytes", "");
    const std::uint64_t n = ombrit::announced_payload_bytes(request.header);
    if (n > ombrit::MAX_PAYLOAD_BYTES) fail("oversized payload accepted", std::to_string(n));
    if (request.payload.size() != n) fail("payload size differs from \"bytes\"", std::to_string(n));
    if (line_end + n > input.size()) fail("payload longer than the input", std::to_string(n));
    if (n != 0 && std::memcmp(request.payload.data(), input.data() + line_end, n) != 0) {
      fail("payload differs from the bytes after the line", line);
    }
    if (consumed != line_end + n) {
      fail("request consumed the wrong number of bytes",
           std::to_string(consumed) + " != " + std::to_string(line_end + n));
    }
    std::string header;
    ombrit::append_json(header, request.header);
    auto reread = ombrit::parse_json(header);
    if (!reread || !ombrit::fuzz::same_json(*reread, request.header)) {
      fail("header does not round-trip", header);
    }

    steps.push_back({0, std::move(header), consumed});
    start = line_end + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<Step> whole = read_all(input, 0);
  const std::vector<Step> sliced = read_all(input, 13);
  if (whole != sliced) fail("outcome depends on how the input arrives", input);
  return 0;
}
