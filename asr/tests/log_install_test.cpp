// Start-up of ombrit-asr's logging in the process-wide facade. This binary
// installs the one global sink for good, so it holds nothing else.
#include <gtest/gtest.h>

#include "log_sink.h"

namespace ombrit::asr {
namespace {

TEST(InstallBackendLogSink, LibraryLinesReachTheCaptureOnlyOnceInstalledAtInfo) {
  CAPTURED_BACKEND.reset();
  // Before start-up the maximum level is Off and there is no sink.
  EXPECT_EQ(log_facade().max_level(), LogLevelFilter::Off);
  forward_engine_log(2, "whisper_backend_init_gpu: using Vulkan0 backend\n", nullptr);
  EXPECT_EQ(CAPTURED_BACKEND.value().kind, CapturedBackend::NotCaptured);

  ASSERT_TRUE(install_backend_log_sink().has_value());
  EXPECT_EQ(log_facade().max_level(), LogLevelFilter::Info);

  // A second installation fails and leaves the level alone.
  log_facade().set_max_level(LogLevelFilter::Error);
  EXPECT_EQ(install_backend_log_sink(), std::unexpected(SinkInstallError::AlreadyInstalled));
  EXPECT_EQ(log_facade().max_level(), LogLevelFilter::Error);
  log_facade().set_max_level(LogLevelFilter::Info);

  forward_engine_log(1, "whisper_backend_init_gpu: using Vulkan9 backend\n", nullptr);
  EXPECT_EQ(CAPTURED_BACKEND.value().kind, CapturedBackend::NotCaptured);
  forward_engine_log(2, "whisper_backend_init_gpu: using Vulkan0 backend\n", nullptr);
  EXPECT_EQ(CAPTURED_BACKEND.value().reported_name(), "Vulkan0");
}

}  // namespace
}  // namespace ombrit::asr
