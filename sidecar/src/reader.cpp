// Byte sources and the fixed-capacity buffered reader over them.
#include "ombrit/sidecar/reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ombrit {

std::expected<std::size_t, int> FdSource::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // No valid standard input at all behaves as an empty one.
    if (errno == EBADF) return std::size_t{0};
    return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> StringSource::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buf_(new char[capacity]), capacity_(capacity) {}

std::expected<std::string_view, int> BufferedReader::fill() {
  if (pos_ == end_) {
    auto n = source_.read(std::span<char>(buf_.get(), capacity_));
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    end_ = *n;
  }
  return std::string_view(buf_.get() + pos_, end_ - pos_);
}

void BufferedReader::consume(std::size_t n) { pos_ = std::min(pos_ + n, end_); }

std::string_view BufferedReader::buffered() const {
  return std::string_view(buf_.get() + pos_, end_ - pos_);
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not `buf`).
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text = msg;
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

}  // namespace ombrit
