// Reply lines: compact form, key order, one write per line, closed pipes.
#include "ombrit/sidecar/reply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace ombrit {
namespace {

// Counts writes and can refuse them.
class CountingOutput final : public Output {
 public:
  // Refused writes are counted too; a refused write appends nothing and reports EPIPE.
  std::expected<void, int> write_all(std::string_view bytes) override {
    ++writes;
    if (refuse) return std::unexpected(EPIPE);
    data += bytes;
    return {};
  }
  std::expected<void, int> flush() override {
    ++flushes;
    return {};
  }
  bool refuse = false;
  int writes = 0;
  int flushes = 0;
  std::string data;
};

// Keys come out in byte order Z, erro, ok, texto; tab and 0x1b are escaped while é, "/" and 0x7f
// stay raw. The whole line with its line feed goes through one write_all, then one flush.
TEST(WriteReply, OneLineInOneWriteThenFlush) {
  CountingOutput out;
  JsonObject o;
  o["ok"] = false;
  o["erro"] = "comando desconhecido: Some(\"a\\tb\")";
  o["Z"] = JsonArray{};
  o["texto"] = "é\t\x1b/\x7f";
  ASSERT_TRUE(write_reply(out, JsonValue(o)));
  EXPECT_EQ(out.data,
            "{\"Z\":[],\"erro\":\"comando desconhecido: Some(\\\"a\\\\tb\\\")\",\"ok\":false,"
            "\"texto\":\"é\\t\\u001b/\x7f\"}\n");
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(out.flushes, 1);
}

// No flush follows a failed write.
TEST(WriteReply, RefusedWriteFailsAndIsNotFlushed) {
  CountingOutput out;
  out.refuse = true;
  EXPECT_FALSE(write_reply(out, JsonValue(JsonObject{})));
  EXPECT_EQ(out.flushes, 0);
}

TEST(WriteReply, ClosedPipeFailsInsteadOfKillingTheProcess) {
  // Called first so that writing to a pipe whose read end is closed yields EPIPE here instead of
  // ending the test process.
  prepare_standard_streams();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FdOutput out(fds[1]);
  auto r = write_reply(out, JsonValue::object({{"ok", true}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, EPIPE);
  close(fds[1]);
}

TEST(WriteReply, InvalidDescriptorDiscardsReplies) {
  // A -1 descriptor is accepted: replies are dropped and success is reported.
  FdOutput out(-1);
  EXPECT_TRUE(write_reply(out, JsonValue::object({{"ok", true}})));
}

}  // namespace
}  // namespace ombrit
