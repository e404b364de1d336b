// Cost of the model file check and of loading what it kept, on a base-sized
// whisper model (about 148 MB) or a large-v3-shaped one (about 3.1 GB):
//  - the check alone, with the file's pages dropped from the page cache and
//    with them cached: it reads the header, mel filters, vocabulary and
//    tensor table, not the weights;
//  - a whole context load through the check (open_checked_model and
//    load_checked_model) against whisper.cpp's own loader on the path
//    (whisper_init_from_file_with_params_no_state), pages cached;
//  - the working memory the check estimates for the header against what
//    whisper.cpp reports allocating for a recognition state (key/value caches
//    and compute buffers, from its log).
//
//   model_check_bench [--large-v3 | model file]
//     (default: writes a base-sized model to a temporary file)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ombrit/test_models/whisper_model.h"
#include "whisper_binding.h"
#include "whisper_model_check.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %3zu rounds: min %9.3f ms, median %9.3f ms, max %9.3f ms\n", what, ms.size(), ms.front(),
              ms[ms.size() / 2], ms.back());
}

// Sum of the sizes whisper.cpp logs for a new state ("kv self size  =
// 12.58 MB", "compute buffer (encode) = 85.76 MB", ...).
double g_state_mb = 0;
void count_state_sizes(ggml_log_level, const char* text, void*) {
  if (std::strstr(text, "whisper_init_state") == nullptr) return;
  const char* eq = std::strrchr(text, '=');
  if (eq != nullptr && std::strstr(text, " MB") != nullptr) g_state_mb += std::atof(eq + 1);
}
void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrit::asr;
  fs::path file;
  // A model written here is removed on every way out.
  struct RemoveWritten {
    const fs::path& file;
    bool written = false;
    ~RemoveWritten() {
      if (written) fs::remove(file);
    }
  } written_model{file};
  const std::string arg = argc > 1 ? argv[1] : "";
  if (!arg.empty() && arg != "--large-v3") {
    file = arg;
  } else {
    file = fs::temp_directory_path() / ("ombrit-model-check-bench-" + std::to_string(::getpid()) + ".bin");
    ombrit::test_models::WhisperModelOptions options;
    options.size = ombrit::test_models::WhisperModelSize::base();
    if (arg == "--large-v3") {
      options.size = {1280, 20, 32};
      options.n_vocab = 51866;
      options.n_mels = 128;
    }
    const auto start = Clock::now();
    ombrit::test_models::write_whisper_model(file, options);
    std::printf("model written in %.1f s\n", ms_since(start) / 1000);
    written_model.written = true;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  struct stat st {};
  ::fstat(fd, &st);
  bool passed = true;
  const auto timed_check = [&] {
    const auto start = Clock::now();
    passed = ombrit::asr::check_whisper_model(fd).has_value() && passed;
    return ms_since(start);
  };
  // Cold: the file's pages dropped from the page cache before each round
  // (only this file's; needs its data written back, hence the fsync).
  ::fsync(fd);
  std::vector<double> cold;
  for (int i = 0; i < 20; ++i) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    cold.push_back(timed_check());
  }
  std::vector<double> warm;
  for (int i = 0; i < 200; ++i) warm.push_back(timed_check());
  std::printf("file %.1f MB, check %s\n", static_cast<double>(st.st_size) / 1e6, passed ? "passed" : "FAILED");
  report("check, page cache dropped", cold);
  report("check, cached", warm);

  // Whole loads, pages cached (a first untimed load reads them in).
  whisper_log_set(quiet, nullptr);
  const whisper_context_params params = recognition_context_params(false);
  const int rounds = st.st_size > (1LL << 30) ? 3 : 10;
  std::vector<double> checked_loads;
  std::vector<double> plain_loads;
  for (int i = 0; i <= rounds; ++i) {
    auto start = Clock::now();
    auto model = open_checked_model(file.string(), params);
    auto context = model ? load_checked_model(*model, params) : std::unexpected(model.error());
    if (!context) {
      std::printf("checked load FAILED\n");
      return 1;
    }
    context->reset();
    if (i > 0) checked_loads.push_back(ms_since(start));
    start = Clock::now();
    whisper_context* plain = whisper_init_from_file_with_params_no_state(file.c_str(), params);
    if (plain == nullptr) {
      std::printf("whisper.cpp's own load FAILED\n");
      return 1;
    }
    whisper_free(plain);
    if (i > 0) plain_loads.push_back(ms_since(start));
  }
  report("load through the check (cached)", checked_loads);
  report("whisper.cpp's own load of the path (cached)", plain_loads);

  // Working memory: the estimate against whisper.cpp's own figures.
  auto model = open_checked_model(file.string(), params);
  if (!model) return 1;
  const WhisperHeader header = model->image.header;
  auto context = load_checked_model(*model, params);
  if (!context) return 1;
  whisper_log_set(count_state_sizes, nullptr);
  auto state = init_recognition_state(*context);
  whisper_log_set(quiet, nullptr);
  std::printf("state: whisper.cpp allocated %.1f MB (caches and compute buffers); estimate %.1f MB "
              "(with logits, vocabulary and the longest payload's mel spectrogram); limit %.1f MB\n",
              g_state_mb, static_cast<double>(working_memory_estimate(header)) / 1e6,
              static_cast<double>(working_memory_limit()) / 1e6);
  ::close(fd);
  return passed && state ? 0 : 1;
}
