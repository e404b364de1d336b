// Starts a child with three pipes and pumps them with poll() until it ends.
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// The POSIX process environment, which child_environment copies.
extern char** environ;

namespace ombrit::testing {
namespace {

// Setting -1 makes a later call, including the one in Pipe's destructor, skip a number that may
// since have been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads errno at once, so the caller must call this right after the failing call.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Both ends of a pipe, closed on exec; whichever end is still open goes with it.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC makes every end the child does not place on 0, 1 or 2 disappear at exec; place()
    // clears the flag on the three it keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  // Not copyable, so no two objects ever close the same descriptor.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// The caller's environment ("NAME=value" entries) with `changes` applied.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) vars.emplace_back(*entry);
  for (const auto& [name, value] : options.env) {
    // Only exact names up to '=' match, so "A" leaves "AB=..." alone. Every old entry goes, and
    // the new one is appended, so later pairs win: A=1, B=x, remove B, A=2 leaves A=2 and no B.
    std::erase_if(vars, [&name](const std::string& var) {
      return var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=';
    });
    if (value) vars.push_back(name + "=" + *value);
  }
  return vars;
}

// Pointers into `strings` followed by the null that execve() wants.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// `count` processors of the caller's affinity set, starting at the one it runs
// on; empty when `count` is 0.
cpu_set_t processor_subset(unsigned count) {
  cpu_set_t subset;
  CPU_ZERO(&subset);
  cpu_set_t allowed;
  // An empty set, also on failure, makes exec_child leave the inherited affinity alone.
  if (count == 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return subset;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const int here = ::sched_getcpu();
  std::size_t start = 0;
  while (start < cpus.size() && cpus[start] < here) ++start;
  for (unsigned k = 0; k < count && k < cpus.size(); ++k) CPU_SET(cpus[(start + k) % cpus.size()], &subset);
  return subset;
}

// Everything the child needs, made before fork() so that the child allocates nothing.
struct Launch {
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  cpu_set_t processors;
};

// errno is saved before dprintf can change it. The message reaches the err pipe once place() has
// moved it to 2, and _exit skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(const char* what) {
  const int error = errno;
  ::dprintf(STDERR_FILENO, "child set-up failed: %s: %s\n", what, ::strerrordesc_np(error));
  ::_exit(127);
}

// Makes `fd` the child's `target` descriptor, open across exec.
void place(int fd, int target) {
  // dup2(fd, fd) changes nothing and would leave close-on-exec set, so in that case the flag is
  // cleared directly.
  const int done = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
  if (done < 0) child_fail("dup2");
}

[[noreturn]] void exec_child(const Launch& launch, const ChildOptions& options, const Pipe& in,
                             const Pipe& out, const Pipe& err) {
  // The descriptors are placed first, so that every later failure message reaches the caller's err
  // pipe.
  place(in.read, STDIN_FILENO);
  place(out.write, STDOUT_FILENO);
  place(err.write, STDERR_FILENO);
  // Runs after place(), so a listed standard descriptor is closed even though a pipe end was just
  // put there.
  for (const int fd : options.closed_descriptors) ::close(fd);
  ::signal(SIGPIPE, SIG_DFL);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // an aborting child leaves no core file behind
  // Applied in order, so a later limit on the same resource wins, as in 8192 then 4096.
  for (const ResourceLimit& limit : options.limits) {
    const rlimit both{limit.value, limit.value};
    if (::setrlimit(limit.resource, &both) != 0) child_fail("setrlimit");
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fail("chdir");
  if (CPU_COUNT(&launch.processors) > 0 &&
      ::sched_setaffinity(0, sizeof launch.processors, &launch.processors) != 0) {
    child_fail("sched_setaffinity");
  }
  // The groups are set before setuid, because once the child has dropped to an unprivileged uid it
  // can no longer change them.
  if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) child_fail("setgid");
  if (options.uid && ::setuid(*options.uid) != 0) child_fail("setuid");
  ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
  child_fail("exec");
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input,
                      const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_child: no program");
  // The caller must survive a child that stops reading.
  std::signal(SIGPIPE, SIG_IGN);
  Launch launch{c_strings(argv), child_environment(options), {}, processor_subset(options.processors)};
  launch.envp = c_strings(launch.env_storage);

  // The pipes exist before fork so that both processes share them. In the child their destructors
  // never run, because exec_child does not return.
  Pipe in, out, err;
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) exec_child(launch, options, in, out, err);

  // Without these closes the parent would hold its own write ends and never see end of file on out
  // or err.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (options.close_stdout) close_fd(out.read);
  ::fcntl(in.write, F_SETFL, O_NONBLOCK);

  ChildResult result;
  std::string_view pending = input;
  std::size_t next_stage = 0;
  std::size_t lines_out = 0;
  const auto stages_left = [&] { return next_stage < options.stages.size(); };
  // With no input and no stages, standard input closes at once and the child reads end of file.
  if (pending.empty() && !stages_left()) close_fd(in.write);
  const auto started = std::chrono::steady_clock::now();
  int poll_error = 0;
  char buf[65536];
  // Loops until all three descriptors are closed, or until a timeout or poll error breaks out.
  while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
    // Start each stage that is due: the input before it is written and its
    // lines have arrived, or no more can arrive.
    while (in.write >= 0 && pending.empty() && stages_left() &&
           (out.read < 0 || lines_out >= options.stages[next_stage].after_lines)) {
      // The index advances before `before` runs, so a stage that throws is never started twice.
      const InputStage& stage = options.stages[next_stage++];
      if (stage.before) {
        try {
          stage.before();
        } catch (...) {
          ::kill(pid, SIGKILL);
          // The child is killed and reaped before rethrowing, so no child outlives the failed
          // call; the Pipe destructors close the ends.
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
          throw;
        }
      }
      if (stage.close_stdout) close_fd(out.read);
      pending = stage.input;
      if (pending.empty() && !stages_left()) close_fd(in.write);
    }
    int wait_ms = -1;
    if (options.timeout) {
      // Rounding up keeps, say, 0.4 ms left from becoming 0 and reporting a timeout before it has
      // passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          started + *options.timeout - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        // Leaves pipes a grandchild may still hold open; only the child itself is waited for
        // below.
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    // Input held back for a stage is not polled for.
    const int in_fd = pending.empty() ? -1 : in.write;
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      poll_error = errno;
      ::kill(pid, SIGKILL);
      break;
    }
    if (in_fd >= 0 && fds[0].revents != 0) {
      // The non-blocking write takes only what the pipe accepts, and the rest waits for the next
      // POLLOUT.
      const ssize_t n = ::write(in.write, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A child that stopped reading (EPIPE) gets no more input.
      if ((pending.empty() && !stages_left()) || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close_fd(in.write);
      }
    }
    // Entry i pairs with fds[i + 1], since fds[0] is standard input.
    const std::pair<int*, std::string*> streams[] = {{&out.read, &result.out}, {&err.read, &result.err}};
    for (std::size_t i = 0; i < 2; ++i) {
      int& fd = *streams[i].first;
      if (fd < 0 || fds[i + 1].revents == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        streams[i].second->append(buf, static_cast<std::size_t>(n));
        // Only standard output lines count toward a stage's after_lines; a chunk holding "1 a\n2
        // b\n" adds 2.
        if (i == 0) lines_out += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
  }

  // Always reaps, also after SIGKILL, and retries after EINTR.
  while (::waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  // exit_code stays -1 when a signal ended the child.
  if (WIFEXITED(result.wait_status)) result.exit_code = WEXITSTATUS(result.wait_status);
  if (WIFSIGNALED(result.wait_status)) result.term_signal = WTERMSIG(result.wait_status);
  // Thrown only after the child is reaped.
  if (poll_error != 0) throw std::system_error(poll_error, std::generic_category(), "poll");
  return result;
}

namespace {

// Scans /proc for a process whose command name equals `name` and whose parent is this process. The
// first such process decides the answer.
std::optional<std::string> child_descriptor_target(std::string_view name, int fd) {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Only numeric directory names are processes.
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    // /proc/<pid>/stat: "<pid> (<comm>) <state> <ppid> ..."
    char stat[512];
    FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
    if (file == nullptr) continue;
    const std::size_t n = std::fread(stat, 1, sizeof stat - 1, file);
    std::fclose(file);
    const std::string_view text(stat, n);
    // rfind is used because the command name itself may contain ')' or spaces, but the fields
    // after it cannot.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    if (text.substr(open + 1, close - open - 1) != name) continue;
    const std::string_view rest = text.substr(close + 2);  // "<state> <ppid> ..."
    // Skips the state field to reach the parent pid.
    const auto ppid_start = rest.find(' ') + 1;
    const std::string_view ppid = rest.substr(ppid_start, rest.find(' ', ppid_start) - ppid_start);
    if (ppid != self) continue;
    char target[PATH_MAX];
    const std::string link = entry.path().string() + "/fd/" + std::to_string(fd);
    // readlink() does not add a terminator, so the returned length bounds the string.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length < 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> await_child_descriptor_target(std::string_view name, int fd,
                                                         std::string_view wanted,
                                                         std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::optional<std::string> target = child_descriptor_target(name, fd);
    // std::nullopt never equals `wanted`, so a missing child or descriptor keeps the loop polling
    // every 10 ms until the deadline.
    if (target == wanted || std::chrono::steady_clock::now() >= deadline) return target;
    ::usleep(10'000);
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // npos becomes text.size() through min, so a last line without a line feed is taken whole.
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    // For "\n" the line is "" and one byte is removed, which empties `text`, so a trailing line
    // feed adds no extra empty line.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace ombrit::testing
