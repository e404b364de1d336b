// Installation of the built-in voice-activity model beside the speech model.
#include "vad_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ombrit/sidecar/reader.h"
#include "vad_messages.h"
#include "vad_model_data.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor on every path out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// True when `file` can be read whole and holds exactly `expected`.
bool file_equals(const fs::path& file, std::span<const std::byte> expected) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdCloser closer(fd);
  std::vector<std::byte> buf(64 * 1024);
  std::size_t offset = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > expected.size() - offset) return false;
    if (!std::equal(buf.begin(), buf.begin() + n, expected.begin() + offset)) return false;
    offset += got;
  }
  return offset == expected.size();
}

bool is_existing_directory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing parents; an existing directory is fine. The
// error is the errno of the mkdir that failed.
std::expected<void, int> make_directory_tree(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_existing_directory(dir)) return {};
    return std::unexpected(err);
  }
  const fs::path parent = dir.parent_path();
  if (parent == dir) return std::unexpected(err);
  if (auto made = make_directory_tree(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_existing_directory(dir)) return {};
  return std::unexpected(err);
}

// Writes all of `bytes` to `file`, created or truncated.
std::expected<void, int> write_whole_file(const fs::path& file, std::span<const std::byte> bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  FdCloser closer(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string vad_temporary_file_name(long pid) {
  return ".silero-" + std::to_string(pid) + ".tmp";
}

std::optional<fs::path> model_directory(const fs::path& model_path) {
  std::string_view text = model_path.native();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;  // the empty path, or a root
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fs::path();
  std::string_view parent = text.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return fs::path("/");
  return fs::path(std::string(parent));
}

std::expected<std::optional<fs::path>, std::string> try_install_vad_model(
    const fs::path& model_path, std::span<const std::byte> model, long pid) {
  const auto dir = model_directory(model_path);
  if (!dir) return std::optional<fs::path>();
  const fs::path vad_dir = *dir / VAD_DIR_NAME;
  const fs::path file = vad_dir / VAD_FILE_NAME;
  if (file_equals(file, model)) return std::optional<fs::path>(file);

  if (auto made = make_directory_tree(vad_dir); !made) {
    return std::unexpected(os_error_text(made.error()));
  }
  const fs::path temporary = vad_dir / vad_temporary_file_name(pid);
  if (auto written = write_whole_file(temporary, model); !written) {
    return std::unexpected(os_error_text(written.error()));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return std::optional<fs::path>(file);
}

std::optional<fs::path> install_vad_model(const fs::path& model_path) {
  auto installed = try_install_vad_model(model_path, EMBEDDED_VAD_MODEL, static_cast<long>(::getpid()));
  if (!installed) {
    write_diagnostic_line(vad_not_written_line(installed.error()));
    return std::nullopt;
  }
  return *installed;
}

}  // namespace ombrit::asr
