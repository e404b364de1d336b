// Whole-session fuzzing of a sidecar program without a model.
//
// Each input is the byte stream a host writes to the program's standard input.
// The harness first reads it with the framing itself, to learn which requests
// the program will see and so what it must answer; it then runs the program's
// command loop on it, with the input on fd 0 and the replies collected from
// fd 1, and holds the run to that:
//   - the replies, line for line and byte for byte (or, for a listing, by
//     shape), and nothing after the end of the session;
//   - the end: the loop returns, or, exactly when an "abortar" ends the
//     session, the process dies of SIGABRT.
// A session that must abort runs in a child made by fork(): there a sanitizer
// report, any other signal or exit status, a run beyond a generous deadline
// (killed: a hang) or a peak resident set more than a fixed bound above the
// parent's (a payload of up to 64 MiB is held whole, by design) is a finding.
// Every other session runs in the fuzzer's own process, with fd 0, fd 1 and
// the working directory swapped for the call, where libFuzzer itself watches
// for crashes, leaks, time-outs and memory (-timeout, -rss_limit_mb,
// -malloc_limit_mb); forking costs tens of milliseconds here, running in
// place a fraction of one. The programs' once-per-process steps (GPU probe,
// back-end initialisation, log hooks) then run once per fuzzer process, which
// changes no reply of a session without a model.
// Findings abort after printing what was seen (with a child's standard
// error), so libFuzzer stores the input.
//
// No model exists where the sessions run: the working directory is an empty
// scratch directory under /tmp, and inputs whose "carregar" names an absolute
// path or one that contains ".." are rejected, so a fuzzed path can never
// reach a file outside that directory. A GPU is never probed
// (OMBRIT_DISABLE_GPU is set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ombrit/sidecar/json_value.h"

namespace ombrit::fuzz {

// What one request must make the program do.
struct Expected {
  enum class Kind {
    kLine,     // write exactly `line`
    kListing,  // write a line that `listing_ok` accepts
    kEnd,      // end the session without a reply, status 0
    kAbort,    // end the process abnormally (SIGABRT) without a reply
  };
  Kind kind = Kind::kLine;
  std::string line;
  bool (*listing_ok)(const JsonValue& reply) = nullptr;
};

struct SessionProgram {
  // The command loop: reads fd 0, writes fd 1, returns at the end of the run.
  void (*main)();
  // The program's answer to `header` when no model is loaded and none can be;
  // nothing when the request must not run (a path that could leave the scratch
  // directory). `scratch_dir` is an open descriptor of the child's working
  // directory, for existence tests of relative paths.
  std::optional<Expected> (*expect)(const JsonValue& header, int scratch_dir);
};

// Once per fuzzer process: makes the scratch directory (removed at exit), sets
// OMBRIT_DISABLE_GPU.
void init_session_harness();

// Runs one input as described above. Returns -1 for a rejected input, else 0.
int run_session(const SessionProgram& program, const std::uint8_t* data, std::size_t size);

// True when `path` is absolute or contains "..".
bool path_may_leave_scratch(const std::string& path);

// The reply line of an unknown command named `header`'s "cmd" (or none).
std::string unknown_command_line(const JsonValue& header);

}  // namespace ombrit::fuzz
