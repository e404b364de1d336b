#include "session_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrit/sidecar/debug_form.h"
#include "ombrit/sidecar/json_reader.h"
#include "ombrit/sidecar/reader.h"
#include "ombrit/sidecar/request.h"
#include "protocol_rules.h"

namespace ombrit::fuzz {
namespace {

// Exit statuses of the child that only the harness uses.
constexpr int kSanitizerExit = 87;  // a sanitizer reported an error
constexpr int kSetupExit = 89;      // the child could not set up its streams

// A session of a few thousand requests ends in well under a second; the
// deadline only has to tell a hang from a machine under load.
constexpr int kDeadlineSeconds = 30;

// Peak resident set the child may add to the parent's: one 64 MiB payload
// with its shadow, the engines' start-up, and slack.
constexpr long kChildRssBoundKb = 320 * 1024;

int scratch_fd = -1;
std::string scratch_path;

// What the whole session must produce: one expectation per answered request,
// and how it ends.
struct Script {
  std::vector<Expected> replies;
  bool aborts = false;
};

std::optional<Script> expected_session(const SessionProgram& program, std::string_view input) {
  StringSource source{std::string(input)};
  BufferedReader reader(source, STDIN_BUFFER_BYTES);
  Script script;
  for (;;) {
    ReadOutcome outcome = read_request(reader);
    if (std::holds_alternative<EndOfInput>(outcome)) return script;
    if (const auto* error = std::get_if<ReadError>(&outcome)) {
      script.replies.push_back({Expected::Kind::kLine, error_reply_line(error->text), nullptr});
      return script;
    }
    std::optional<Expected> e = program.expect(std::get<Request>(outcome).header, scratch_fd);
    if (!e) return std::nullopt;
    switch (e->kind) {
      case Expected::Kind::kEnd:
        return script;
      case Expected::Kind::kAbort:
        script.aborts = true;
        return script;
      default:
        script.replies.push_back(std::move(*e));
    }
  }
}

int make_memfd(const char* name, std::string_view contents) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create", std::strerror(errno));
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) fail("write memfd", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek memfd", std::strerror(errno));
  return fd;
}

std::string read_fd_from_start(int fd) {
  std::string out;
  if (lseek(fd, 0, SEEK_SET) != 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void child_died() { _exit(kSanitizerExit); }

[[noreturn]] void run_child(const SessionProgram& program, int in_fd, int out_fd, int err_fd) {
  // libFuzzer's handlers belong to the parent: here "abortar" must end the
  // process with a plain SIGABRT, and a sanitizer report with our status.
  for (int sig : {SIGABRT, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGFPE, SIGILL}) {
    signal(sig, SIG_DFL);
  }
  __sanitizer_set_death_callback(child_died);
  if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
      dup2(err_fd, STDERR_FILENO) < 0 || fchdir(scratch_fd) != 0) {
    _exit(kSetupExit);
  }
  program.main();
  _exit(0);
}

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct ChildResult {
  std::string out;
  std::string err;
  int status = 0;
  long max_rss_kb = 0;
};

ChildResult run_in_child(const SessionProgram& program, std::string_view input) {
  const int in_fd = make_memfd("session-stdin", input);
  const int err_fd = make_memfd("session-stderr", {});
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2", std::strerror(errno));

  const pid_t pid = fork();
  if (pid < 0) fail("fork", std::strerror(errno));
  if (pid == 0) {
    close(out_pipe[0]);
    run_child(program, in_fd, out_pipe[1], err_fd);
  }
  close(out_pipe[1]);
  close(in_fd);

  ChildResult result;
  const double deadline = now_seconds() + kDeadlineSeconds;
  bool hung = false;
  for (;;) {
    const double left = deadline - now_seconds();
    if (left <= 0) {
      hung = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed: the child has ended
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);

  rusage usage{};
  if (!hung) {
    // The pipe closes when the child ends; give it the rest of the deadline.
    for (;;) {
      const pid_t done = wait4(pid, &result.status, WNOHANG, &usage);
      if (done == pid) break;
      if (now_seconds() > deadline) {
        hung = true;
        break;
      }
      usleep(1000);
    }
  }
  if (hung) {
    kill(pid, SIGKILL);
    wait4(pid, &result.status, 0, &usage);
    result.err = read_fd_from_start(err_fd);
    close(err_fd);
    fail("hang: the session did not end within the deadline",
         "stderr of the child:\n" + result.err);
  }
  result.max_rss_kb = usage.ru_maxrss;
  result.err = read_fd_from_start(err_fd);
  close(err_fd);
  return result;
}

// The session in this process: fd 0 and fd 1 and the working directory are
// swapped for the time of the call. Standard error stays libFuzzer's, so that
// a crash report is not lost.
ChildResult run_here(const SessionProgram& program, std::string_view input) {
  const int in_fd = make_memfd("session-stdin", input);
  const int out_fd = make_memfd("session-stdout", {});
  const int saved_in = dup(STDIN_FILENO);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (saved_in < 0 || saved_out < 0 || saved_cwd < 0 || dup2(in_fd, STDIN_FILENO) < 0 ||
      dup2(out_fd, STDOUT_FILENO) < 0 || fchdir(scratch_fd) != 0) {
    fail("redirecting the standard streams", std::strerror(errno));
  }
  program.main();
  if (dup2(saved_in, STDIN_FILENO) < 0 || dup2(saved_out, STDOUT_FILENO) < 0 ||
      fchdir(saved_cwd) != 0) {
    fail("restoring the standard streams", std::strerror(errno));
  }
  close(saved_in);
  close(saved_out);
  close(saved_cwd);
  close(in_fd);
  ChildResult result;
  result.out = read_fd_from_start(out_fd);
  close(out_fd);
  result.status = 0;  // as a child that exited with status 0
  return result;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

bool path_may_leave_scratch(const std::string& path) {
  return path.starts_with('/') || path.find("..") != std::string::npos;
}

std::string unknown_command_line(const JsonValue& header) {
  std::optional<std::string_view> name;
  if (const std::string* cmd = header.find_string("cmd")) name = *cmd;
  const std::string shown = debug_form(name);
  if (auto wrong = check_debug_form(name, shown)) fail("debug form: " + *wrong, shown);
  return error_reply_line("comando desconhecido: " + shown);
}

void init_session_harness() {
  setenv("OMBRIT_DISABLE_GPU", "1", 1);
  char tmpl[] = "/tmp/ombrit-fuzz-session-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("mkdtemp", std::strerror(errno));
  scratch_path = tmpl;
  scratch_fd = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scratch_fd < 0) fail("open scratch directory", std::strerror(errno));
  std::atexit([] { rmdir(scratch_path.c_str()); });
  std::fprintf(stderr, "session harness: scratch directory %s\n", tmpl);
}

int run_session(const SessionProgram& program, const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<Script> script = expected_session(program, input);
  if (!script) return -1;

  // Only a session that must abort needs a process of its own; the others run
  // here, where libFuzzer sees their crashes, leaks, time-outs and memory.
  const ChildResult child =
      script->aborts ? run_in_child(program, input) : run_here(program, input);
  const std::string context = "status: " + describe_status(child.status) + "\nreplies:\n" +
                              child.out + "\nstderr of the child:\n" + child.err;

  // How the session ended.
  const bool exited_ok = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
  const bool aborted = WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT;
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSanitizerExit) {
    fail("sanitizer report in the session", context);
  }
  if (script->aborts ? !aborted : !exited_ok) {
    fail(script->aborts ? "session should have ended with abortar" : "session did not end cleanly",
         context);
  }

  // The replies, in order, each one whole line.
  if (!child.out.empty() && child.out.back() != '\n') fail("last reply without line feed", context);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < script->replies.size(); ++i) {
    const std::size_t lf = child.out.find('\n', pos);
    if (lf == std::string::npos) {
      fail("missing reply " + std::to_string(i + 1) + " of " +
               std::to_string(script->replies.size()),
           context);
    }
    const std::string_view line(child.out.data() + pos, lf - pos);
    const Expected& e = script->replies[i];
    if (e.kind == Expected::Kind::kLine && line != e.line) {
      fail("reply " + std::to_string(i + 1) + " differs; expected:\n" + e.line, context);
    }
    if (e.kind == Expected::Kind::kListing) {
      auto reply = parse_json(line);
      if (!reply || !e.listing_ok(*reply)) {
        fail("reply " + std::to_string(i + 1) + " is not a valid listing", context);
      }
    }
    pos = lf + 1;
  }
  if (pos != child.out.size()) fail("replies after the end of the session", context);

  if (!script->aborts) return 0;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  if (child.max_rss_kb > self.ru_maxrss + kChildRssBoundKb) {
    fail("session memory beyond bound: child peak " + std::to_string(child.max_rss_kb) +
             " KiB, parent peak " + std::to_string(self.ru_maxrss) + " KiB",
         context);
  }
  return 0;
}

}  // namespace ombrit::fuzz
