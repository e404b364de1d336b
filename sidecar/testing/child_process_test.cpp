// The child-process harness against ordinary system programs: set-up of the
// child, pumping without deadlock, how the end is reported, and the timeout.
#include "child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace ombrit::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, SetsUpEnvironmentDirectoryLimitsIdsAndProcessorsInTheChild) {
  ChildOptions options;
  // Later entries win, and a removal drops an inherited variable too.
  options.env = {{"A", "1"}, {"B", "x"}, {"B", std::nullopt}, {"A", "2"}, {"HOME", std::nullopt}};
  options.cwd = "/tmp";
  options.processors = 1;
  options.limits = {{RLIMIT_FSIZE, 8192}, {RLIMIT_FSIZE, 4096}};
  const char* script =
      R"sh(echo "$A|${B-unset}|${HOME-unset}|$(pwd)|$(nproc)|$(awk '/^Max file size/ {print $4, $5}' /proc/self/limits)")sh";
  EXPECT_EQ(run_child({"/bin/sh", "-c", script}, "", options).out, "2|unset|unset|/tmp|1|4096 4096\n");

  if (::geteuid() != 0) GTEST_SKIP() << "dropping ids needs root";
  options.uid = 65534;
  options.gid = 65534;
  EXPECT_EQ(run_child({"/bin/sh", "-c", "echo $(id -u) $(id -G)"}, "", options).out, "65534 65534\n");
}

TEST(ChildProcess, PumpsLargeInputAndOutputWithoutDeadlock) {
  std::string input;
  for (int i = 0; input.size() < (1 << 20); ++i) input += std::to_string(i) + '\n';
  const ChildResult both = run_child({"/bin/sh", "-c", "tee /dev/stderr"}, input);
  EXPECT_EQ(both.out, input);
  EXPECT_EQ(both.err, input);
  // A child that reads nothing: the caller survives the broken pipe.
  const ChildResult ignoring = run_child({"/bin/true"}, input);
  EXPECT_EQ(ignoring.exit_code, 0);
}

TEST(ChildProcess, ReportsExitStatusSignalAndSetUpFailure) {
  const ChildResult three = run_child({"/bin/sh", "-c", "exit 3"}, "");
  EXPECT_TRUE(three.exited());
  EXPECT_EQ(three.exit_code, 3);

  const ChildResult killed = run_child({"/bin/sh", "-c", "kill -TERM $$"}, "");
  EXPECT_FALSE(killed.exited());
  EXPECT_EQ(killed.term_signal, SIGTERM);

  const ChildResult missing = run_child({"/nonexistent/program"}, "");
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_EQ(missing.err, "child set-up failed: exec: No such file or directory\n");
}

// Later input waits for the lines before it; the caller's step runs in between,
// and a host that closed standard output leaves the child's next write failing.
TEST(ChildProcess, StagesWaitForTheirLines) {
  char dir_template[] = "/tmp/child-stages-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  ChildOptions options;
  options.cwd = dir;
  options.timeout = 60s;
  bool found = false;  // the step found the file the child makes before its first line
  options.stages = {
      {.after_lines = 1,
       .before = [&] { found = std::filesystem::remove(dir / "mark"); },
       .input = "b\n"},
      {.after_lines = 2, .close_stdout = true, .input = "c\n"},
  };
  const char* script =
      "read a; : >mark; echo \"1 $a\"; read b; echo \"2 $b\"; read c; echo \"3 $c\"; echo done >&2";
  const ChildResult r = run_child({"/bin/sh", "-c", script}, "a\n", options);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(found);
  EXPECT_EQ(r.out, "1 a\n2 b\n");
  EXPECT_EQ(r.err, "");  // the third echo killed the shell
  EXPECT_EQ(r.term_signal, SIGPIPE);
  EXPECT_FALSE(r.timed_out);
}

// A grandchild keeps the output pipes open after the child is killed: the
// harness must not wait for them.
TEST(ChildProcess, TimeoutKillsTheChildAndReportsIt) {
  ChildOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const ChildResult r = run_child({"/bin/sh", "-c", "sleep 5; :"}, "", options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(ChildProcess, SplitLines) {
  const struct {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\nb\n\n", {"a", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << '"' << c.text << '"';
}

}  // namespace
}  // namespace ombrit::testing
