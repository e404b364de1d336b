// Start-up guards of the sidecar processes: standard descriptors, the file-size
// signal and engine faults.
#include "ombrit/sidecar/process_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>

namespace ombrit {

void reserve_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are taken by now, so the lowest free one is `fd`.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0 || opened == fd) continue;
    // Another thread took `fd` meanwhile (none runs yet, but be exact).
    (void)::dup2(opened, fd);
    ::close(opened);
  }
}

void ignore_file_size_signal() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
}

void write_engine_fault_line(const char* message) noexcept {
  // ggml's messages fit in 2048 bytes; a longer one is cut. No allocation:
  // the process is about to abort and its heap may be what failed.
  char line[4096];
  std::size_t length = 0;
  if (message != nullptr) {
    for (; message[length] != '\0' && length < sizeof line - 1; ++length) {
      const char c = message[length];
      line[length] = (c == '\n' || c == '\r') ? ' ' : c;
    }
  }
  line[length++] = '\n';
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(STDERR_FILENO, line + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void restore_default_terminate_handler() noexcept {
  std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
}

}  // namespace ombrit
