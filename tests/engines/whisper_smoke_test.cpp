// whisper.cpp smoke test on the generated tiny models: load without state, create a state, run
// whisper_full_with_state on one second of audio. Runs on the CPU, or with
// OMBRIT_TEST_BACKEND=vulkan (and GGML_VK_VISIBLE_DEVICES=0) on ggml's Vulkan device (lavapipe).
#include "ombrit/test_models/whisper_model.h"

#include <ggml.h>
#include <whisper.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int sample_rate = 16000;

bool use_vulkan() {
  const char* backend = std::getenv("OMBRIT_TEST_BACKEND");
  return backend != nullptr && std::string(backend) == "vulkan";
}

std::mutex log_mutex;
std::string log_text;

void capture_log(ggml_log_level level, const char* text, void*) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_text += text;
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

std::vector<float> one_second(bool silent) {
  std::vector<float> samples(sample_rate, 0.0f);
  if (!silent) {
    for (int i = 0; i < sample_rate; ++i) {
      samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / sample_rate);
    }
  }
  return samples;
}

struct Transcript {
  int rc = -100;
  std::vector<std::string> segments;
  std::string log;
};

class WhisperSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set(capture_log, nullptr);
    ggml_log_set(capture_log, nullptr);
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ombrit-whisper-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text.clear();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Transcript transcribe(const std::filesystem::path& model_path, const std::vector<float>& samples) {
    Transcript t;
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = use_vulkan();
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(model_path.c_str(), cparams);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) return t;
    whisper_state* state = whisper_init_state(ctx);
    EXPECT_NE(state, nullptr);
    if (state != nullptr) {
      whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
      // As ombrit-asr sets them: one greedy candidate, no temperature fall-back (with fall-back a
      // repetition loop is decoded again at five temperatures with five candidates: ~100x slower).
      params.greedy.best_of = 1;
      params.temperature_inc = 0.0f;
      params.n_threads = 4;
      params.language = "pt";
      params.print_progress = false;
      params.print_realtime = false;
      params.print_timestamps = false;
      params.print_special = false;
      t.rc = whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
      const int n = whisper_full_n_segments_from_state(state);
      for (int i = 0; i < n; ++i) t.segments.emplace_back(whisper_full_get_segment_text_from_state(state, i));
      whisper_free_state(state);
    }
    whisper_free(ctx);
    std::lock_guard<std::mutex> lock(log_mutex);
    t.log = log_text;
    return t;
  }

  std::filesystem::path dir_;
};

TEST_F(WhisperSmoke, TinyModelTranscribesOneSecondOnTheRequestedBackend) {
  const auto path = dir_ / "tiny.bin";
  ombrit::test_models::write_whisper_model(path);
  const Transcript t = transcribe(path, one_second(false));
  EXPECT_EQ(t.rc, 0);
  // whisper_backend_init_gpu announces the chosen back end (ombrit-asr reports it as "backend").
  if (use_vulkan()) {
    EXPECT_NE(t.log.find("using Vulkan0 backend"), std::string::npos) << t.log;
  } else {
    EXPECT_NE(t.log.find("no GPU found"), std::string::npos) << t.log;
  }
}

TEST_F(WhisperSmoke, RepeatingWordModelLoopsOnItsWord) {
  // The loop fills the text context (224 tokens): about 0.3 s on the CPU but 10 to 20 s on
  // lavapipe. The model's behaviour does not depend on the back end; the Vulkan decode path is
  // covered by the test above.
  if (use_vulkan()) GTEST_SKIP() << "repetition loop is checked on the CPU run";
  const auto path = dir_ / "repeat.bin";
  const auto ids = ombrit::test_models::write_whisper_model(path, {.seed = 7, .repeating_word = " olá"});
  ASSERT_TRUE(ids.repeating.has_value());
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silence" : "tone");
    const Transcript t = transcribe(path, one_second(silent));
    EXPECT_EQ(t.rc, 0);
    std::string text;
    for (const std::string& s : t.segments) text += s;
    std::istringstream words(text);
    int count = 0;
    for (std::string w; words >> w;) {
      EXPECT_EQ(w, "olá") << text;
      ++count;
    }
    EXPECT_GE(count, 3) << text;
  }
}

TEST(WhisperModelFile, IsDeterministicAndHasTheLegacyLayout) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto a = dir / ("ombrit-wm-a-" + std::to_string(getpid()) + ".bin");
  const auto b = dir / ("ombrit-wm-b-" + std::to_string(getpid()) + ".bin");
  ombrit::test_models::write_whisper_model(a);
  ombrit::test_models::write_whisper_model(b);
  const auto size = std::filesystem::file_size(a);
  EXPECT_EQ(size, std::filesystem::file_size(b));
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  std::vector<char> da(size), db(size);
  EXPECT_EQ(std::fread(da.data(), 1, size, fa), size);
  EXPECT_EQ(std::fread(db.data(), 1, size, fb), size);
  std::fclose(fa);
  std::fclose(fb);
  EXPECT_EQ(da, db);
  const std::int32_t header[12] = {0x67676d6c, 51865, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1};
  ASSERT_GE(size, sizeof header);
  EXPECT_EQ(std::memcmp(da.data(), header, sizeof header), 0);
  std::filesystem::remove(a);
  std::filesystem::remove(b);
}

}  // namespace
