// open_regular_file: a path resolved once, opened only when it is a regular file.
#include "ombrit/sidecar/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ombrit {

const char* descriptor_name(int fd, char (&buffer)[32]) noexcept {
  std::snprintf(buffer, sizeof buffer, "/proc/self/fd/%d", fd);
  return buffer;
}

int open_regular_file(const char* path) noexcept {
  int handle;
  do {
    // O_PATH resolves the path once without opening its contents, so the check and the final open
    // see the same file.
    handle = ::open(path, O_PATH | O_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) return -1;
  struct stat info {};
  if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    // If fstat succeeded the file is not regular, reported as ENODEV; otherwise fstat's errno is
    // kept.
    const int err = S_ISREG(info.st_mode) ? errno : ENODEV;
    ::close(handle);
    errno = err;
    return -1;
  }
  char name[32];
  int fd;
  do {
    fd = ::open(descriptor_name(handle, name), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(handle);
  errno = err;
  return fd;
}

}  // namespace ombrit
