// Framing of requests: line, trimming, payload length rule, failures, and the
// buffered bytes carried from one request to the next.
#include "ombrit/sidecar/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

namespace ombrit {
namespace {

// Hands out scripted chunks, one per read, then an optional error, then EOF.
class ChunkSource final : public ByteSource {
 public:
  // Chunks are delivered in order; error_at_end 0 means plain end of input once they run out.
  explicit ChunkSource(std::deque<std::string> chunks, int error_at_end = 0)
      : chunks_(std::move(chunks)), error_(error_at_end) {}
  // Copies at most buf.size() bytes of the front chunk, and a partly read chunk keeps its rest for
  // the next call. Once all chunks are gone, every further read returns the error again, or 0.
  std::expected<std::size_t, int> read(std::span<char> buf) override {
    ++reads;
    if (chunks_.empty()) {
      if (error_ != 0) return std::unexpected(error_);
      return std::size_t{0};
    }
    std::string& c = chunks_.front();
    const std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  int error_;
};

// Maps each outcome to one string: the error text, or a marker for end of input or for a request.
std::string error_text(const ReadOutcome& o) {
  if (auto* e = std::get_if<ReadError>(&o)) return e->text;
  return std::holds_alternative<EndOfInput>(o) ? "<end>" : "<request>";
}

// Records a test failure and returns an empty request so the test can go on.
Request as_request(ReadOutcome o) {
  if (!std::holds_alternative<Request>(o)) {
    ADD_FAILURE() << "no request: " << error_text(o);
    return {};
  }
  return std::move(std::get<Request>(o));
}

std::string cmd_of(const Request& r) {
  const std::string* cmd = r.header.find_string("cmd");
  return cmd == nullptr ? "<no cmd>" : *cmd;
}

// Trailing white space is trimmed before parsing, so a line of only spaces, tabs and CR reports
// column 0, like the empty document; a leading no-break space or byte-order mark is not trimmed.
// Invalid UTF-8 anywhere in the line is refused without a position. 67108865 is one more than the
// 67108864 the pipe test accepts, and "failed to fill whole buffer" covers both a short payload
// and a last header whose payload never arrives.
TEST(ReadRequest, FailureTextsAndColumns) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\n", "EOF while parsing a value at line 1 column 0"},
      {" \t \r\n", "EOF while parsing a value at line 1 column 0"},
      {"\xC2\xA0{\"cmd\":\"ping\"}\n", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"cmd\":\"ping\"}\n", "expected value at line 1 column 1"},
      {"{\"cmd\":\"ping\"} x\n", "trailing characters at line 1 column 16"},
      {"{\"cmd\":\"ping\"}{}\n", "trailing characters at line 1 column 15"},
      {std::string(128, '[') + "\n", "recursion limit exceeded at line 1 column 128"},
      {"{\"cmd\":\"p\xFFing\"}\n", "stream did not contain valid UTF-8"},
      {"\xFF\n", "stream did not contain valid UTF-8"},
      {"{\"cmd\":\"x\",\"bytes\":67108865}\n", "carga grande demais"},
      {"{\"bytes\":18446744073709551615}\n", "carga grande demais"},
      {"{\"bytes\":4}\nabc", "failed to fill whole buffer"},
      {"{\"bytes\":1}", "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    StringSource src(c.input);
    BufferedReader reader(src, STDIN_BUFFER_BYTES);
    EXPECT_EQ(error_text(read_request(reader)), c.expected) << c.input;
  }
}

// Unicode space after the value (U+00A0, U+3000, and U+2028 after an ASCII space) is trimmed along
// with ASCII white space.
TEST(ReadRequest, TrailingWhiteSpaceIsIgnoredButLeadingIsNot) {
  for (const std::string tail : {"\r", "\t\f", "\xC2\xA0", "\xE3\x80\x80", " \xE2\x80\xA8"}) {
    StringSource src("{\"cmd\":\"ping\"}" + tail + "\n");
    BufferedReader reader(src, STDIN_BUFFER_BYTES);
    const Request r = as_request(read_request(reader));
    EXPECT_EQ(cmd_of(r), "ping");
  }
  // U+200B and U+FEFF are not white space, so they stay and are not JSON.
  StringSource src("{}\xE2\x80\x8B\n");
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  // The U+200B begins at byte 3, right after "{}".
  EXPECT_EQ(error_text(read_request(reader)), "trailing characters at line 1 column 3");
}

// Only a JSON integer of 0 or more that fits in uint64 announces a payload; strings, fractions,
// exponents, negatives including "-0", other kinds and 2^64 all mean none, and then the five p
// bytes are not taken as payload.
TEST(ReadRequest, PayloadLengthRule) {
  struct Case {
    std::string bytes_json;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"5", 5},           {"0", 0},   {"\"5\"", 0}, {"5.0", 0},      {"1e2", 0},
      {"-5", 0},          {"-0", 0},  {"true", 0},  {"null", 0},     {"[5]", 0},
      {"{\"n\":5}", 0},   {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    StringSource src("{\"bytes\":" + c.bytes_json + "}\n" + std::string(5, 'p'));
    BufferedReader reader(src, STDIN_BUFFER_BYTES);
    const Request r = as_request(read_request(reader));
    EXPECT_EQ(announced_payload_bytes(r.header), c.expected) << c.bytes_json;
    EXPECT_EQ(r.payload.size(), c.expected) << c.bytes_json;
  }
  // The last occurrence of a repeated key counts; the key is case-sensitive.
  StringSource dup("{\"bytes\":5,\"bytes\":0}\n{\"Bytes\":3}\n");
  BufferedReader reader(dup, STDIN_BUFFER_BYTES);
  EXPECT_TRUE(as_request(read_request(reader)).payload.empty());
  EXPECT_TRUE(as_request(read_request(reader)).payload.empty());
  // End of input here shows the "Bytes" line asked for no payload.
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
}

TEST(ReadRequest, UnannouncedBytesAreReadAsTheNextLine) {
  // The string "3" announces nothing, so "abc" becomes the next header and fails at its first
  // byte.
  StringSource src("{\"bytes\":\"3\"}\nabc\n");
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  EXPECT_TRUE(as_request(read_request(reader)).payload.empty());
  EXPECT_EQ(error_text(read_request(reader)), "expected value at line 1 column 1");
}

// A line that is valid JSON but not an object still comes back as a request, with no payload.
TEST(ReadRequest, NonObjectHeadersAreRequests) {
  StringSource src("[1,2]\n\"x\"\n7\ntrue\nnull\n");
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  for (int i = 0; i < 5; ++i) {
    const Request r = as_request(read_request(reader));
    EXPECT_FALSE(r.header.is_object());
    EXPECT_TRUE(r.payload.empty());
  }
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
}

TEST(ReadRequest, TwoRequestsAndPayloadsInOnePiece) {
  using namespace std::string_literals;
  // The payload is taken by count, so its NUL, line feed and 0xFF are neither split on nor checked
  // as UTF-8, and the next header starts right after it.
  StringSource src("{\"cmd\":\"a\",\"bytes\":3}\n\x00\n\xFF{\"cmd\":\"b\"}\n{\"cmd\":\"c\"}"s);
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  const Request a = as_request(read_request(reader));
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), std::string("\0\n\xFF", 3));
  EXPECT_EQ(cmd_of(as_request(read_request(reader))), "b");
  // A last line without a line feed is still a request.
  EXPECT_EQ(cmd_of(as_request(read_request(reader))), "c");
  // End of input is returned again on a later call.
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
}

TEST(ReadRequest, EmptyInputIsEndOfInput) {
  StringSource src("");
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
}

// The same bytes given one per read yield the same requests, so header and payload are assembled
// across reads.
TEST(ReadRequest, OneByteReadsAssembleTheSameRequests) {
  const std::string wire = "{\"cmd\":\"x\",\"bytes\":4}\nwxyz{\"cmd\":\"y\"}\n";
  std::deque<std::string> chunks;
  for (char c : wire) chunks.emplace_back(1, c);
  ChunkSource src(chunks);
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  const Request a = as_request(read_request(reader));
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "wxyz");
  EXPECT_EQ(cmd_of(as_request(read_request(reader))), "y");
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
}

TEST(ReadRequest, OsErrorsKeepTheirSystemText) {
  // The expected text is the system's message for EIO followed by " (os error 5)".
  const std::string eio = std::string(std::strerror(EIO)) + " (os error 5)";
  {  // while reading the line
    ChunkSource src({"{\"cmd\":"}, EIO);
    BufferedReader reader(src, STDIN_BUFFER_BYTES);
    EXPECT_EQ(error_text(read_request(reader)), eio);
  }
  {  // while reading the payload
    ChunkSource src({"{\"bytes\":10}\nabc"}, EIO);
    BufferedReader reader(src, STDIN_BUFFER_BYTES);
    EXPECT_EQ(error_text(read_request(reader)), eio);
  }
  {  // a read error wins over bytes that are not UTF-8
    // The line "\xFF" never reaches a line feed, so the read error arrives before any UTF-8 check.
    ChunkSource src({"\xFF"}, EIO);
    BufferedReader reader(src, STDIN_BUFFER_BYTES);
    EXPECT_EQ(error_text(read_request(reader)), eio);
  }
}

// The first read delivers the whole header; the announced length alone is enough to refuse, so the
// 100 bytes are never read.
TEST(ReadRequest, OversizedPayloadIsRefusedWithoutReadingIt) {
  ChunkSource src({"{\"bytes\":67108865}\n", std::string(100, 'x')});
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  EXPECT_EQ(error_text(read_request(reader)), "carga grande demais");
  EXPECT_EQ(src.reads, 1);
}

TEST(ReadRequest, EndlessLineIsRefused) {
  // A line may be as long as the largest payload; past that it is refused.
  std::string exact(MAX_PAYLOAD_BYTES, ' ');
  // Trailing spaces are trimmed, so this line of exactly MAX_PAYLOAD_BYTES bytes parses as "{}";
  // one more byte before the line feed is refused.
  exact.replace(0, 2, "{}");
  StringSource ok(exact + "\n");
  BufferedReader r1(ok, STDIN_BUFFER_BYTES);
  EXPECT_TRUE(std::holds_alternative<Request>(read_request(r1)));

  StringSource too_long(exact + " \n");
  BufferedReader r2(too_long, STDIN_BUFFER_BYTES);
  EXPECT_EQ(error_text(read_request(r2)), "linha grande demais");
}

// A real pipe: the largest payload, then one more request, written by another thread.
TEST(ReadRequestPipe, LargestPayloadThenNextRequest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string payload(MAX_PAYLOAD_BYTES, '\0');
  // i * 131 + 7 varies from byte to byte, so a lost or shifted byte shows in the memcmp.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  // A separate writer is needed because the wire is far larger than a pipe holds, and writing it
  // on this thread would block with no reader.
  std::thread writer([&] {
    std::string wire = "{\"cmd\":\"x\",\"bytes\":67108864}\n" + payload + "{\"cmd\":\"y\"}\n";
    std::string_view rest = wire;
    while (!rest.empty()) {
      const ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fds[1]);
  });
  FdSource src(fds[0]);
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  ReadOutcome first = read_request(reader);
  ReadOutcome second = read_request(reader);
  ReadOutcome third = read_request(reader);
  // Joined only after all three reads; the third sees end of input because the writer closed its
  // end.
  writer.join();
  close(fds[0]);
  const Request a = as_request(std::move(first));
  ASSERT_EQ(a.payload.size(), payload.size());
  EXPECT_EQ(std::memcmp(a.payload.data(), payload.data(), payload.size()), 0);
  EXPECT_EQ(cmd_of(as_request(std::move(second))), "y");
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(third));
}

TEST(ReadRequestPipe, DribbledBytesAndAClosedWriter) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    // The CR before the line feed is trimmed as trailing white space; the second header asks for 9
    // bytes, but only the 5 of "short" arrive before the writer closes.
    const std::string wire = "{\"cmd\":\"ping\",\"bytes\":2}\r\nok{\"bytes\":9}\nshort";
    for (char c : wire) {
      if (write(fds[1], &c, 1) != 1) break;
    }
    close(fds[1]);
  });
  FdSource src(fds[0]);
  BufferedReader reader(src, STDIN_BUFFER_BYTES);
  ReadOutcome first = read_request(reader);
  ReadOutcome second = read_request(reader);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(cmd_of(as_request(std::move(first))), "ping");
  EXPECT_EQ(error_text(second), "failed to fill whole buffer");
}

}  // namespace
}  // namespace ombrit
