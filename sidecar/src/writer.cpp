// Reply sinks: a file descriptor written without user-space buffering.
#include "ombrit/sidecar/writer.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace ombrit {

std::expected<void, int> FdOutput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // No valid standard output: the reply is discarded as if written.
      if (errno == EBADF) return {};
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace ombrit
