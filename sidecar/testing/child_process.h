// Test support: runs a program as a child over pipes, the way a host does. Input
// goes to its standard input, both output streams are collected, and how it ended
// is reported. The one place the end-to-end tests of every program start a child.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrit::testing {

// A later part of the input, for a host that reacts to replies. It is held back
// until standard output has carried `after_lines` lines since the child
// started; then `before` runs in the caller (to change files the child uses,
// say), with `close_stdout` the reading end of standard output is closed (the
// host goes away after reading those lines), and `input` is written. Once
// standard output has closed, further stages no longer wait.
struct InputStage {
  std::size_t after_lines = 0;
  std::function<void()> before = {};
  bool close_stdout = false;
  std::string input = {};
};

// A resource limit of the child (RLIMIT_FSIZE, say), soft and hard alike, as
// `ulimit` in a shell sets it.
struct ResourceLimit {
  int resource = 0;
  rlim_t value = 0;
};

struct ChildOptions {
  // Applied in order on top of the inherited environment: a value sets the
  // variable, std::nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::filesystem::path cwd = {};  // empty: inherit
  // The reading end of standard output is closed before any input is sent
  // (the host has gone away).
  bool close_stdout = false;
  // Standard descriptors (0, 1, 2) the program starts with closed, as a host
  // that neither redirects nor keeps them would leave them.
  std::vector<int> closed_descriptors = {};
  // Set in the child before it runs the program, in order.
  std::vector<ResourceLimit> limits = {};
  // Written in order after the initial input; standard input is closed after
  // the last one.
  std::vector<InputStage> stages = {};
  // The child drops to these ids (gid also clears the supplementary groups)
  // before it runs the program; the caller must be allowed to.
  std::optional<uid_t> uid = {};
  std::optional<gid_t> gid = {};
  // The child runs on this many of the caller's processors, starting at the one
  // the caller runs on so that parallel tests spread out (0: all of them).
  unsigned processors = 0;
  // When it has passed, the child is killed with SIGKILL and `timed_out` is set.
  // Empty: wait as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout = {};
};

struct ChildResult {
  std::string out;
  std::string err;
  int wait_status = 0;     // as waitpid() reported it
  int exit_code = -1;      // valid when exited normally
  int term_signal = 0;     // non-zero when a signal ended it
  bool timed_out = false;  // the timeout ran out and the child was killed
  [[nodiscard]] bool exited() const { return term_signal == 0; }
};

// Runs `argv[0]` (a path) with `argv`, writes all of `input` to its standard
// input and closes it (earlier if the child stops reading), and collects both
// output streams until they close. The child never leaves a core file, and
// SIGPIPE is ignored in the caller, default in the child. Throws
// std::system_error when the child cannot be started; a child that cannot
// set itself up says why on its standard error and exits with status 127.
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, const std::string& input,
                                    const ChildOptions& options = {});

// What descriptor `fd` of the caller's running child named `name` (its
// command name, as ps shows it) refers to, as /proc shows it ("/dev/null",
// "pipe:[…]", a file's path), or nothing when there is no such child or
// descriptor. Looked at again until the answer is `wanted` or `patience` has
// passed (a child that is still starting up may not exist under its name yet,
// and the dynamic loader briefly opens its libraries on free numbers); the
// last answer. For a stage's `before`, while the child is still running.
[[nodiscard]] std::optional<std::string> await_child_descriptor_target(
    std::string_view name, int fd, std::string_view wanted, std::chrono::milliseconds patience);

// `text` cut at each line feed, without the line feeds; a last line without
// one counts too, so "a\n\nb" gives {"a", "", "b"} and "" gives {}.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);

}  // namespace ombrit::testing
