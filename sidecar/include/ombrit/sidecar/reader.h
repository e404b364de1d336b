// Byte sources and the buffered reader that the command loops put in front of
// standard input. OS errors travel as errno values.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ombrit {

// A stream of bytes. read() returns the number of bytes placed in `buf`
// (0 = end of input) or an errno value. EINTR is never returned: it is retried.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual std::expected<std::size_t, int> read(std::span<char> buf) = 0;
};

// Reads a file descriptor. EBADF reads as end of input (no valid stdin at all).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  [[nodiscard]] std::expected<std::size_t, int> read(std::span<char> buf) override;

 private:
  int fd_;
};

// Reads from memory; for tests.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] std::expected<std::size_t, int> read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A fixed-capacity buffer in front of a ByteSource. The source must outlive it.
class BufferedReader {
 public:
  BufferedReader(ByteSource& source, std::size_t capacity);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // The bytes held now; reads once from the source when none are held.
  // An empty view means end of input.
  [[nodiscard]] std::expected<std::string_view, int> fill();
  // Drops the first `n` held bytes (n <= size of the last fill()).
  void consume(std::size_t n);
  // Bytes held without reading.
  [[nodiscard]] std::string_view buffered() const;
  // The source, for reads that bypass the buffer (large payload reads).
  ByteSource& source() { return source_; }

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// "<strerror text> (os error <n>)", the text hosts see for a failed read.
[[nodiscard]] std::string os_error_text(int err);

}  // namespace ombrit
