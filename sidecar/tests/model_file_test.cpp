// open_regular_file: what a request's path may name, and a path that changes
// after it was opened.
#include "ombrit/sidecar/model_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ombrit {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer from pattern.data().
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "ombrit-model-file-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the whole tree, the FIFO and socket made inside it included.
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads until end of file or a read error; an error just ends the loop with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(OpenRegularFile, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  Scratch dir;
  const fs::path file = dir.path() / "model.bin";
  std::ofstream(file) << "weights";
  fs::create_symlink(file, dir.path() / "link.bin");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir.path() / "socket";
  // Binding creates a file at socket_path, so that path names a socket.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    fs::path path;
    int error;  // 0: opened
  };
  // A symlink to a regular file opens; a FIFO, a socket, a character device and a directory all
  // fail with ENODEV, and a missing path gives ENOENT. A FIFO with no writer would block a plain
  // open, so its case finishing shows the call does not wait.
  const Case cases[] = {
      {file, 0},           {dir.path() / "link.bin", 0}, {fifo, ENODEV},   {socket_path, ENODEV},
      {"/dev/null", ENODEV}, {dir.path(), ENODEV},        {dir.path() / "absent", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that an errno left by an earlier case cannot satisfy the check.
    errno = 0;
    const int fd = open_regular_file(c.path.c_str());
    if (c.error == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(read_all(fd), "weights");
      // The descriptor must be close-on-exec.
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
  }
  ::close(sock);
}

// The name handed to an engine reaches the file that was opened, not what the
// path names later.
TEST(OpenRegularFile, DescriptorNameReachesTheOpenedFileAfterARename) {
  Scratch dir;
  const fs::path file = dir.path() / "model.bin";
  std::ofstream(file) << "first";
  const int fd = open_regular_file(file.c_str());
  ASSERT_GE(fd, 0);
  // With a FIFO now at the same path, reopening by path would reach the FIFO and not "first".
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::rename(dir.path() / "fifo", file);
  char buffer[32];
  // descriptor_name writes a name for the open descriptor into the 32-byte buffer; reading "first"
  // through it shows it reaches the file that was opened.
  const int again = ::open(descriptor_name(fd, buffer), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(read_all(again), "first");
  ::close(again);
  ::close(fd);
}

}  // namespace
}  // namespace ombrit
