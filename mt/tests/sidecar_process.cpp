// run_sidecar in terms of the shared child-process harness.
#include "sidecar_process.h"

#include <utility>

#include "child_process.h"

namespace ombrit::mt::testing {

// Both line views split the collected streams with the shared harness's split_lines.
std::vector<std::string> SidecarRun::reply_lines() const { return ombrit::testing::split_lines(out); }
std::vector<std::string> SidecarRun::err_lines() const { return ombrit::testing::split_lines(err); }

SidecarRun run_sidecar(const std::filesystem::path& program, const std::string& input,
                       const SidecarOptions& options) {
  ombrit::testing::ChildOptions child;
  // The name-ordered map of changes is copied element by element, so a std::nullopt value still
  // reaches the harness as a removal.
  child.env.assign(options.env.begin(), options.env.end());
  child.cwd = options.working_directory;
  child.close_stdout = options.close_stdout;
  child.closed_descriptors = options.closed_descriptors;
  child.stages = options.stages;
  child.timeout = options.timeout;
  ombrit::testing::ChildResult result = ombrit::testing::run_child({program.string()}, input, child);

  // Both optionals start empty, and the branch below fills exactly one of them: a nonzero
  // terminating signal fills signal, otherwise the exit status fills exit_code, so a run ended by
  // a signal carries no exit code.
  SidecarRun run{std::move(result.out), std::move(result.err), {}, {}, result.timed_out};
  if (result.term_signal != 0) {
    run.signal = result.term_signal;
  } else {
    run.exit_code = result.exit_code;
  }
  return run;
}

}  // namespace ombrit::mt::testing
