// The runtime inside a real process: framing over pipes, clean ends, and a host
// that stops reading.
#include <gtest/gtest.h>

#include "child_process.h"

namespace ombrit {
namespace {

using testing::run_child;

// run_child execs argv[0] as a path, without a PATH search.
const std::vector<std::string> kEcho = {OMBRIT_ECHO_PATH};

TEST(EchoProcess, AnswersEachRequestAndEndsCleanly) {
  // The explicit length 5 keeps the NUL byte. No reply appears for those five bytes, so they are
  // taken as the eco request's payload. The last request has no line feed and is still answered.
  const std::string input = std::string("{\"cmd\":\"ping\"}\n{\"cmd\":\"eco\",\"bytes\":5}\n") +
                            std::string("\0\n{}x", 5) + "{\"cmd\":\"PING\"}";
  const auto r = run_child(kEcho, input);
  EXPECT_EQ(r.out,
            "{\"motor\":\"ombrit-echo\",\"ok\":true}\n"
            "{\"bytes\":5,\"ok\":true}\n"
            "{\"erro\":\"comando desconhecido: Some(\\\"PING\\\")\",\"ok\":false}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(EchoProcess, UnreadableRequestIsAnsweredThenTheRunEnds) {
  // The empty line gets a parse-error reply, and the run then ends with status 0, so the third
  // ping gets no answer.
  const auto r = run_child(kEcho, "{\"cmd\":\"ping\"}\n\n{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(r.out,
            "{\"motor\":\"ombrit-echo\",\"ok\":true}\n"
            "{\"erro\":\"EOF while parsing a value at line 1 column 0\",\"ok\":false}\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(EchoProcess, EmptyInputWritesNothing) {
  const auto r = run_child(kEcho, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(EchoProcess, ClosedReplyPipeEndsWithStatusZero) {
  testing::ChildOptions options;
  // Standard output is closed before any input is sent. exited() proves the child was not ended by
  // a signal such as SIGPIPE, and the exit status is still 0.
  options.close_stdout = true;
  const auto r = run_child(kEcho, "{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\"}\n", options);
  EXPECT_TRUE(r.exited()) << "killed by signal " << r.term_signal;
  EXPECT_EQ(r.exit_code, 0);
}

TEST(EchoProcess, GpuProbeHonoursTheDisableVariable) {
  testing::ChildOptions options;
  // An empty value is enough to disable the probe. Removing the variable lets the probe run, and
  // its answer depends on the machine having a Vulkan device.
  options.env = {{"OMBRIT_DISABLE_GPU", ""}};
  EXPECT_EQ(run_child(kEcho, "{\"cmd\":\"gpu\"}\n", options).out, "{\"gpu\":false,\"ok\":true}\n");
  // This machine's lavapipe is a Vulkan device.
  options.env = {{"OMBRIT_DISABLE_GPU", std::nullopt}};
  EXPECT_EQ(run_child(kEcho, "{\"cmd\":\"gpu\"}\n", options).out, "{\"gpu\":true,\"ok\":true}\n");
}

}  // namespace
}  // namespace ombrit
