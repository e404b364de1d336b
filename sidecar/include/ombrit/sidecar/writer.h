// Byte sinks for replies: standard output, or any Output a test supplies.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ombrit {

class Output {
 public:
  virtual ~Output() = default;
  // Writes every byte or fails with an errno value.
  [[nodiscard]] virtual std::expected<void, int> write_all(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, int> flush() = 0;
};

// Unbuffered writes to a descriptor. EBADF counts as written (no valid stdout:
// replies are discarded and the run goes on). EINTR is retried.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  [[nodiscard]] std::expected<void, int> write_all(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, int> flush() override { return {}; }

 private:
  int fd_;
};

// Process set-up shared by both programs: a closed reply pipe must fail the
// write (EPIPE) instead of killing the process with SIGPIPE.
void prepare_standard_streams();

}  // namespace ombrit
