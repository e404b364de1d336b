// Time of the model file check on a base-sized whisper model (about 148 MB):
// it reads the header, the vocabulary lengths and the tensor table, not the
// weights, so it should take milliseconds whatever the model's size.
//
//   model_check_bench [model file]   (default: writes a base-sized model to a temporary file)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ombrit/test_models/whisper_model.h"
#include "whisper_model_check.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path file;
  bool written = false;
  if (argc > 1) {
    file = argv[1];
  } else {
    file = fs::temp_directory_path() / ("ombrit-model-check-bench-" + std::to_string(::getpid()) + ".bin");
    ombrit::test_models::WhisperModelOptions options;
    options.size = ombrit::test_models::WhisperModelSize::base();
    ombrit::test_models::write_whisper_model(file, options);
    written = true;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  struct stat st {};
  ::fstat(fd, &st);
  bool passed = true;
  const auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    passed = ombrit::asr::check_whisper_model(fd).has_value() && passed;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const auto report = [](const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%s over %zu rounds: min %.3f ms, median %.3f ms, max %.3f ms\n", what, ms.size(), ms.front(),
                ms[ms.size() / 2], ms.back());
  };
  // Cold: the file's pages dropped from the page cache before each round
  // (only this file's; needs its data written back, hence the fsync).
  ::fsync(fd);
  std::vector<double> cold;
  for (int i = 0; i < 20; ++i) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    cold.push_back(timed());
  }
  std::vector<double> warm;
  for (int i = 0; i < 200; ++i) warm.push_back(timed());
  ::close(fd);
  if (written) fs::remove(file);
  std::printf("file %.1f MB, check %s\n", static_cast<double>(st.st_size) / 1e6, passed ? "passed" : "FAILED");
  report("cold (page cache dropped)", cold);
  report("warm", warm);
  return passed ? 0 : 1;
}
