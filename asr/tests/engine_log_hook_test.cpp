// hook_engine_logs_once against the real whisper.cpp and ggml: their log lines
// leave the libraries' default stderr loggers and reach the facade's sink.
// The binary installs its own recording sink as the one global sink.
#include "engine_log_hook.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <string>
#include <vector>

#include "log_sink.h"

namespace ombrit::asr {
namespace {

struct Seen {
  LogLevel level;
  std::string message;
};

class RecordingSink final : public LogSink {
 public:
  bool log_sink_enabled(LogLevel, std::string_view) const noexcept override { return true; }
  void log_sink_record(const LogRecord& record) const noexcept override {
    seen.push_back({record.level, std::string(record.message)});
  }
  void log_sink_flush() const noexcept override {}
  mutable std::vector<Seen> seen;
};

TEST(HookEngineLogsOnce, WhisperAndGgmlLinesGoToTheSinkAndNotToStderr) {
  static RecordingSink sink;
  ASSERT_TRUE(log_facade().install_sink(sink).has_value());
  log_facade().set_max_level(LogLevelFilter::Info);

  hook_engine_logs_once();
  hook_engine_logs_once();  // later calls return at once; the routing stays

  const std::string missing = "/nonexistent/ombrit-vad-model.bin";
  testing::internal::CaptureStderr();
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(missing.c_str(), whisper_vad_default_context_params());
  ggml_backend_reg_t reg = ggml_backend_load("/nonexistent/libggml-ombrit-missing.so");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vad, nullptr);
  EXPECT_EQ(reg, nullptr);
  EXPECT_EQ(err, "");

  bool whisper_line = false;
  bool ggml_line = false;
  for (const Seen& s : sink.seen) {
    if (s.message == "whisper_vad_init_from_file_with_params: failed to open VAD model '" + missing + "'") {
      whisper_line = s.level == LogLevel::Error;
    }
    if (s.message.find("failed to load /nonexistent/libggml-ombrit-missing.so") != std::string::npos) {
      ggml_line = s.level == LogLevel::Error;
    }
  }
  EXPECT_TRUE(whisper_line);
  EXPECT_TRUE(ggml_line);
}

}  // namespace
}  // namespace ombrit::asr
