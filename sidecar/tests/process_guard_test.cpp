// Start-up guards: closed standard descriptors are taken by /dev/null before
// anything can be opened on their numbers, a write past the file-size limit is
// an error rather than the end of the process, and an engine fault is one line
// on standard error.
#include "ombrit/sidecar/process_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

namespace ombrit {
namespace {

// What descriptor `fd` refers to, as /proc shows it ("" when closed).
std::string target_of(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// In a child process: closes `closed`, runs the guard, and checks every
// standard descriptor. The exit status is the number of the first check that
// failed (0: all held), so the parent reports which one.
int run_guard_in_child(const std::vector<int>& closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string before[3];
    for (int fd = 0; fd < 3; ++fd) before[fd] = target_of(fd);
    for (const int fd : closed) ::close(fd);
    reserve_standard_descriptors();
    for (int fd = 0; fd < 3; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0) ::_exit(10 + fd);  // still closed
      if (was_closed) {
        if (target_of(fd) != "/dev/null") ::_exit(20 + fd);
        const int mode = flags & O_ACCMODE;
        if (mode != (fd == 0 ? O_RDONLY : O_WRONLY)) ::_exit(30 + fd);
      } else if (target_of(fd) != before[fd]) {
        ::_exit(40 + fd);  // an open descriptor was touched
      }
    }
    // A file opened now never lands on a standard number.
    const int next = ::open("/proc/self/stat", O_RDONLY);
    if (next <= STDERR_FILENO) ::_exit(50);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ReserveStandardDescriptors, TakesEveryClosedOneWithDevNullAndLeavesTheOthers) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (const int fd : closed) name += std::to_string(fd) + " ";
    EXPECT_EQ(run_guard_in_child(closed), 0) << "closed: " << name;
  }
}

// In a child process under a 1 KiB file-size limit, with or without the guard,
// writes 4 KiB to a fresh file. The exit status is 0 when the first 1 KiB went
// out and the next write failed with EFBIG, a check's number otherwise; a
// signal that ended the child shows as 100 + its number.
int write_past_file_size_limit_in_child(bool guarded) {
  char path[] = "/tmp/process-guard-test-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::unlink(path);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    return -1;
  }
  if (pid == 0) {
    const rlimit no_core{0, 0};
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(1);
    if (guarded) ignore_file_size_signal();
    static const char bytes[4096] = {};
    std::size_t written = 0;
    while (written < sizeof bytes) {
      const ssize_t n = ::write(fd, bytes + written, sizeof bytes - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ::_exit(errno == EFBIG && written == 1024 ? 0 : 2);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(3);  // the limit did not hold
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(IgnoreFileSizeSignal, AWritePastTheLimitFailsWithEfbigInsteadOfEndingTheProcess) {
  EXPECT_EQ(write_past_file_size_limit_in_child(false), 100 + SIGXFSZ);  // what the guard prevents
  EXPECT_EQ(write_past_file_size_limit_in_child(true), 0);
}

TEST(WriteEngineFaultLine, WritesTheMessageAsOneLineOnStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  write_engine_fault_line("ggml.c:12: GGML_ASSERT(x) failed\nsecond\r\nthird");
  write_engine_fault_line(nullptr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "ggml.c:12: GGML_ASSERT(x) failed second  third\n\n");
}

}  // namespace
}  // namespace ombrit
