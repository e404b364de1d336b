// FdOwner: the one owner of a file descriptor in ombrit-asr's own code.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace ombrit::asr {

// Owns a descriptor (or -1) and closes it on every path out of a scope.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; the error of close, 0 when it succeeded.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace ombrit::asr
