// Test support: runs a program with piped standard streams, feeds it input and
// collects its output and exit status. Shared by the end-to-end tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrit::testing {

struct ChildResult {
  std::string out;
  std::string err;
  int exit_code = -1;     // valid when exited normally
  int term_signal = 0;    // non-zero when killed by a signal
  bool exited() const { return term_signal == 0; }
};

struct ChildOptions {
  // Added to (or, with an empty optional, removed from) the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;             // empty: inherit
  bool close_stdout = false;   // the reading end of stdout is closed before input is sent
};

// Runs `argv[0]` with `input` on its standard input (closed afterwards) and
// waits for it to end.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input,
                      const ChildOptions& options = {});

}  // namespace ombrit::testing
