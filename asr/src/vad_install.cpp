// Installation of the built-in voice-activity model beside the speech model.
#include "vad_install.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "ombrit/sidecar/fd_owner.h"
#include "ombrit/sidecar/reader.h"
#include "vad_messages.h"
#include "vad_model_data.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;

// Names tried for the temporary file before the installation gives up. Names
// are random, so only names planted on purpose are ever taken.
constexpr int TEMPORARY_NAME_ATTEMPTS = 32;

// True when `file` is a regular file, not a symbolic link, that can be read
// whole and holds exactly `expected`. A FIFO or device at the name is never
// opened (the look before the open), and what was opened is checked again (the
// name may have changed in between); neither ever blocks.
bool file_equals(const fs::path& file, std::span<const std::byte> expected) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  FdOwner owner(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != expected.size()) return false;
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

// Creates `dir` and its missing parents; an existing directory (or a link to
// one: these are the model's own directories) is fine. The error is the errno
// of the mkdir that failed.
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

// Creates the directory "vad" with its missing parents, or finds it, and opens
// it; everything written afterwards is named relative to that descriptor. It
// must be a directory itself: a symbolic link at its name is not followed,
// and like any other non-directory there it fails with mkdir's error.
std::expected<int, int> open_vad_directory(const fs::path& vad_dir) {
  int mkdir_error = 0;
  if (::mkdir(vad_dir.c_str(), 0777) != 0) {
    mkdir_error = errno;
    if (mkdir_error == ENOENT) {
      if (auto made = make_directory_tree(vad_dir.parent_path()); !made) return std::unexpected(made.error());
      mkdir_error = ::mkdir(vad_dir.c_str(), 0777) == 0 ? 0 : errno;
    }
  }
  const int fd = ::open(vad_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  return std::unexpected(mkdir_error != 0 ? mkdir_error : errno);
}

// Creates a new temporary file in `dir_fd` under the first name from
// `next_name` that is free. Exclusive creation never opens anything that
// already exists, a symbolic link included. Yields the name and the open
// descriptor.
std::expected<std::pair<std::string, int>, int> create_temporary_file(
    int dir_fd, const TemporaryNameSource& next_name) {
  int err = EEXIST;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    std::string name = next_name();
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{std::move(name), fd};
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  return std::unexpected(err);
}

// Writes all of `bytes` to `fd` and syncs them to the disk.
std::expected<void, int> write_and_sync(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

// Writes `model` to a new temporary file in `dir_fd` and renames it to
// VAD_FILE_NAME. On failure the temporary file, if one was made, is removed.
std::expected<void, int> replace_through_temporary(int dir_fd, std::span<const std::byte> model,
                                                   const TemporaryNameSource& next_name) {
  auto created = create_temporary_file(dir_fd, next_name);
  if (!created) return std::unexpected(created.error());
  const std::string name = std::move(created->first);
  FdOwner temporary(created->second);
  auto written = write_and_sync(temporary.get(), model);
  if (written) {
    if (const int err = temporary.close(); err != 0) written = std::unexpected(err);
  }
  if (written && ::renameat(dir_fd, name.c_str(), dir_fd, std::string(VAD_FILE_NAME).c_str()) != 0) {
    written = std::unexpected(errno);
  }
  if (!written) ::unlinkat(dir_fd, name.c_str(), 0);
  return written;
}

// 64 bits from the kernel's random source. Without one (an old kernel, a
// system-call filter) a mix of the clock, the process id and a counter stands
// in: less unpredictable, but the exclusive creation keeps it safe.
std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  ssize_t n;
  do {
    n = ::getrandom(&bits, sizeof bits, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof bits)) return bits;
  static std::atomic<std::uint64_t> counter{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  x ^= (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15u);
  // splitmix64's finaliser, so that neighbouring inputs give unrelated names.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

std::string random_vad_temporary_file_name() {
  const std::uint64_t bits = random_bits();
  std::string name = ".silero-";
  for (int shift = 60; shift >= 0; shift -= 4) {
    const auto digit = static_cast<char>((bits >> shift) & 0xF);
    name += static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
  }
  name += ".tmp";
  return name;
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
    const fs::path& model_path, std::span<const std::byte> model,
    const TemporaryNameSource& next_temporary_name) {
  const auto dir = model_directory(model_path);
  if (!dir) return std::optional<fs::path>();
  const fs::path vad_dir = *dir / VAD_DIR_NAME;
  const fs::path file = vad_dir / VAD_FILE_NAME;
  if (file_equals(file, model)) return std::optional<fs::path>(file);

  auto opened = open_vad_directory(vad_dir);
  if (!opened) return std::unexpected(os_error_text(opened.error()));
  FdOwner vad_dir_fd(*opened);
  if (auto replaced = replace_through_temporary(vad_dir_fd.get(), model, next_temporary_name); !replaced) {
    return std::unexpected(os_error_text(replaced.error()));
  }
  return std::optional<fs::path>(file);
}

std::optional<fs::path> install_vad_model(const fs::path& model_path) {
  auto installed = try_install_vad_model(model_path, EMBEDDED_VAD_MODEL);
  if (!installed) {
    write_diagnostic_line(vad_not_written_line(installed.error()));
    return std::nullopt;
  }
  return *installed;
}

}  // namespace ombrit::asr
