// Runs a sidecar program as a child process over pipes, the way a host does:
// requests go to its standard input, replies and diagnostics are collected
// from its standard output and standard error, and its end is reported.
// A thin layer over the shared run_child() (child_process.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace ombrit::mt::testing {

struct SidecarOptions {
  // Environment changes on top of the test's own environment: a value sets the
  // variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path working_directory;  // empty: the test's own
  // Close the reading end of the child's standard output at once, before any
  // reply can be read (the host has gone away).
  bool close_stdout = false;
  // Standard descriptors the program starts with closed.
  std::vector<int> closed_descriptors;
  // Input held back until replies have arrived (see InputStage).
  std::vector<ombrit::testing::InputStage> stages;
  std::chrono::seconds timeout{240};
};

struct SidecarRun {
  std::string out;  // everything written on standard output
  std::string err;  // everything written on standard error
  std::optional<int> exit_code;  // set when the process exited normally
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;

  // Standard output split into lines (without their line feeds).
  [[nodiscard]] std::vector<std::string> reply_lines() const;
  [[nodiscard]] std::vector<std::string> err_lines() const;
};

// Starts `program`, writes all of `input` to its standard input, closes it,
// and collects both output streams until the process ends.
[[nodiscard]] SidecarRun run_sidecar(const std::filesystem::path& program, const std::string& input,
                                     const SidecarOptions& options = {});

}  // namespace ombrit::mt::testing
