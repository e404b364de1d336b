// The back-end capture: what a line says, the first-finding rule, and the road
// of a library line through forward_engine_log into a facade.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log_sink.h"

namespace ombrit::asr {

// Lets gtest print a CapturedBackend in failure messages; gtest finds it by argument-dependent
// lookup because it sits in the type's namespace, and the device name goes through PrintToString
// so an empty name or odd bytes stay visible.
void PrintTo(const CapturedBackend& value, std::ostream* os) {
  switch (value.kind) {
    case CapturedBackend::NotCaptured: *os << "NotCaptured"; return;
    case CapturedBackend::NoGpu: *os << "NoGpu"; return;
    case CapturedBackend::Device: *os << "Device(" << testing::PrintToString(value.device) << ")"; return;
  }
}

namespace {

// A value-initialized finding, which a fresh or reset cell compares equal to in the tests below.
const CapturedBackend NOT_CAPTURED{};
const CapturedBackend NO_GPU{CapturedBackend::NoGpu, {}};
// Builds a Device finding; the name may be empty, as some marker lines yield.
CapturedBackend device(std::string name) { return {CapturedBackend::Device, std::move(name)}; }

// Per these cases, a line counts only if it holds "whisper_backend_init_gpu" anywhere, in that
// case. Then "no GPU found" gives NoGpu, and otherwise the first word after the first lowercase
// "using " is the device, trimmed of ASCII and no-break blanks. "using" without the trailing space
// gives nothing, while "using " alone gives an empty device name.
TEST(BackendFinding, ReadsTheChoiceFromMarkerLinesOnly) {
  struct Case {
    std::string_view message;
    std::optional<CapturedBackend> expected;
  };
  const Case cases[] = {
      {"whisper_backend_init_gpu: using Vulkan0 backend", device("Vulkan0")},
      {"whisper_backend_init_gpu: no GPU found", NO_GPU},
      {"whisper_backend_init_gpu: no GPU found, using CPU backend", NO_GPU},
      {"whisper_backend_init_gpu: using Vulkan0", device("Vulkan0")},
      {"whisper_backend_init_gpu: using   Vulkan1 \t", device("Vulkan1")},
      {"whisper_backend_init_gpu: using \xC2\xA0Vulkan0\xC2\xA0 backend", device("Vulkan0")},
      {"whisper_backend_init_gpu: using ", device("")},
      {"whisper_backend_init_gpu: using  backend", device("")},  // an empty device name
      {"whisper_backend_init_gpu: using A using B backend", device("A")},
      {"whisper_backend_init_gpu: using Vulkan0 backend, using CPU backend", device("Vulkan0")},
      {"using Metal backend (whisper_backend_init_gpu)", device("Metal")},
      {"whisper_backend_init_gpu: device 0: Vulkan0 (type: 1)", std::nullopt},
      {"whisper_backend_init_gpu: found GPU device 0: Vulkan0 (type: 1, cnt: 0)", std::nullopt},
      {"whisper_backend_init_gpu: failed to initialize Vulkan0 backend", std::nullopt},
      {"whisper_backend_init: using BLAS backend", std::nullopt},
      {"WHISPER_BACKEND_INIT_GPU: using Vulkan0 backend", std::nullopt},
      {"whisper_backend_init_gpu: Using Vulkan0 backend", std::nullopt},
      {"whisper_backend_init_gpu: using", std::nullopt},
      {"", std::nullopt},
  };
  // The message is streamed so a failing case names its input line.
  for (const auto& c : cases) EXPECT_EQ(backend_finding(c.message), c.expected) << c.message;
}

// A cell keeps the first offer after a reset and ignores later ones, even of another kind.
TEST(CapturedBackendCell, FirstFindingAfterAResetStands) {
  CapturedBackendCell cell;
  EXPECT_EQ(cell.value(), NOT_CAPTURED);
  cell.offer(device("Vulkan0"));
  cell.offer(NO_GPU);
  cell.offer(device("Vulkan1"));
  EXPECT_EQ(cell.value(), device("Vulkan0"));
  // reported_name gives the device name for Device, even an empty one, and nullopt for NoGpu and
  // NotCaptured.
  EXPECT_EQ(cell.value().reported_name(), "Vulkan0");

  cell.reset();
  EXPECT_EQ(cell.value(), NOT_CAPTURED);
  cell.offer(NO_GPU);
  cell.offer(device("Vulkan0"));
  EXPECT_EQ(cell.value(), NO_GPU);
  EXPECT_EQ(cell.value().reported_name(), std::nullopt);
  EXPECT_EQ(device("").reported_name(), "");
  EXPECT_EQ(NOT_CAPTURED.reported_name(), std::nullopt);
}

// Library levels 0 and 5 both map to Trace, 1 to Debug, 2 to Info, 3 to Warning and 4 to Error;
// anything else, such as -1, 6 or 1000, maps to Warning.
TEST(FacadeLevelFor, MapsLibraryLevels) {
  const std::pair<int, LogLevel> cases[] = {
      {0, LogLevel::Trace},   {1, LogLevel::Debug},   {2, LogLevel::Info},    {3, LogLevel::Warning},
      {4, LogLevel::Error},   {5, LogLevel::Trace},   {6, LogLevel::Warning}, {-1, LogLevel::Warning},
      {1000, LogLevel::Warning},
  };
  for (const auto& [library, facade] : cases) EXPECT_EQ(facade_level_for(library), facade) << library;
}

// One delivered record; the defaulted equality lets EXPECT_EQ compare whole vectors of them.
struct Seen {
  LogLevel level;
  std::string message;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
  *os << static_cast<int>(seen.level) << ":" << testing::PrintToString(seen.message);
}

class RecordingSink final : public LogSink {
 public:
  // Returns false, yet the expectations below still see records, so only the facade's maximum
  // level decides what forward_engine_log_to delivers.
  bool log_sink_enabled(LogLevel, std::string_view) const noexcept override { return false; }
  void log_sink_record(const LogRecord& record) const noexcept override {
    // Copies the message so the vector owns its text after the call returns.
    seen.push_back({record.level, std::string(record.message)});
  }
  void log_sink_flush() const noexcept override {}
  // Mutable because the sink's record method is const.
  mutable std::vector<Seen> seen;
};

TEST(ForwardEngineLog, OnlyLevelsWithinTheMaximumReachTheSinkDecodedAndTrimmed) {
  LogFacade facade;
  RecordingSink sink;
  // A second install fails with AlreadyInstalled and leaves the first sink in place.
  ASSERT_TRUE(facade.install_sink(sink).has_value());
  EXPECT_EQ(facade.install_sink(sink), std::unexpected(SinkInstallError::AlreadyInstalled));

  // At Off nothing passes, whatever the level.
  for (int level = -1; level <= 6; ++level) forward_engine_log_to(facade, level, "line\n");
  EXPECT_TRUE(sink.seen.empty());

  // At Info, levels 0, 1 and 5 (Trace and Debug) are dropped, and 2, 3 and 4 pass.
  facade.set_max_level(LogLevelFilter::Info);
  for (int level = 0; level <= 5; ++level) {
    forward_engine_log_to(facade, level, ("  level " + std::to_string(level) + "\n").c_str());
  }
  // Level 9 becomes a Warning whose message is prefixed "[library log level 9] ".
  forward_engine_log_to(facade, 9, "odd\n");
  // The stray byte and the truncated sequence each become one U+FFFD, and the trailing newline is
  // trimmed.
  forward_engine_log_to(facade, 2, "bad \xFF bytes \xE2\x82\n");
  // No-break space, ideographic space and the paragraph separator are trimmed as blanks at both
  // ends.
  forward_engine_log_to(facade, 2, "\xC2\xA0\xE3\x80\x80 wide blanks\xE2\x80\xA9");
  // Between this bare newline and the null pointer below, the expected list holds a single empty
  // Info record.
  forward_engine_log_to(facade, 2, "\n");
  forward_engine_log_to(facade, 2, nullptr);

  const std::vector<Seen> expected = {
      {LogLevel::Info, "level 2"},
      {LogLevel::Warning, "level 3"},
      {LogLevel::Error, "level 4"},
      {LogLevel::Warning, "[library log level 9] odd"},
      {LogLevel::Info, "bad \xEF\xBF\xBD bytes \xEF\xBF\xBD"},
      {LogLevel::Info, "wide blanks"},
      {LogLevel::Info, ""},
  };
  // Records arrive in call order.
  EXPECT_EQ(sink.seen, expected);
}

// Feeds whisper.cpp's lines through a facade whose sink is a BackendLogSink;
// the capture is the process-wide one, reset first as the command loop does.
class BackendLogSinkRoad : public testing::Test {
 protected:
  // The cell is process-wide, so it is reset here and in TearDown to keep findings from leaking
  // between tests.
  void SetUp() override {
    ASSERT_TRUE(facade_.install_sink(sink_).has_value());
    // At Info, library levels 2 to 4 and unknown levels (as Warning) reach the sink.
    facade_.set_max_level(LogLevelFilter::Info);
    CAPTURED_BACKEND.reset();
  }
  void TearDown() override { CAPTURED_BACKEND.reset(); }
  void line(int level, const char* text) { forward_engine_log_to(facade_, level, text); }

  LogFacade facade_;
  BackendLogSink sink_;
};

TEST_F(BackendLogSinkRoad, StateChoiceIsCapturedAndStandsUntilTheNextReset) {
  // The sink accepts every level itself, so filtering is left to the facade.
  EXPECT_TRUE(sink_.log_sink_enabled(LogLevel::Trace, "anything"));
  sink_.log_sink_flush();

  // Device listings and "found GPU device" lines are not findings, so nothing is captured yet.
  line(2, "whisper_backend_init_gpu: device 0: CPU (type: 0)\n");
  line(2, "whisper_backend_init_gpu: device 1: Vulkan0 (type: 1)\n");
  line(2, "whisper_backend_init_gpu: found GPU device 1: Vulkan0 (type: 1, cnt: 0)\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), NOT_CAPTURED);
  line(2, "whisper_backend_init_gpu: using Vulkan0 backend\n");
  // A later failure line does not undo the capture: the first finding stands.
  line(4, "whisper_backend_init_gpu: failed to initialize Vulkan0 backend\n");
  line(2, "whisper_backend_init: using BLAS backend\n");
  line(2, "whisper_backend_init_gpu: no GPU found\n");  // the voice-activity context, later
  EXPECT_EQ(CAPTURED_BACKEND.value(), device("Vulkan0"));

  CAPTURED_BACKEND.reset();
  line(2, "whisper_backend_init_gpu: no GPU found\n");
  line(2, "whisper_backend_init_gpu: using Vulkan1 backend\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), NO_GPU);

  CAPTURED_BACKEND.reset();
  line(2, "whisper_backend_init_gpu: using  backend\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), device(""));
}

TEST_F(BackendLogSinkRoad, MarkerLinesAtNoneDebugOrContinuationNeverArrive) {
  // Levels 0, 1 and 5 map to Trace or Debug and are dropped by the Info maximum before the sink
  // sees them.
  for (int level : {0, 1, 5}) line(level, "whisper_backend_init_gpu: using Vulkan0 backend\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), NOT_CAPTURED);
  line(3, "whisper_backend_init_gpu: no GPU found\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), NO_GPU);

  CAPTURED_BACKEND.reset();
  line(4, "whisper_backend_init_gpu: using Vulkan2 backend\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), device("Vulkan2"));

  CAPTURED_BACKEND.reset();
  line(7, "whisper_backend_init_gpu: using Vulkan3 backend\n");  // unknown levels arrive as warnings
  EXPECT_EQ(CAPTURED_BACKEND.value(), device("Vulkan3"));
}

TEST_F(BackendLogSinkRoad, IllFormedBytesBecomeReplacementsAndTheRestStillMatches) {
  // The literal is split because a hex escape would swallow the following "a". Each ill-formed
  // part becomes U+FFFD, the marker is still found after the leading one, and the replacement
  // inside the name stays in it.
  line(2, "\xFFwhisper_backend_init_gpu: \xC3 using Vulk\xE2\x82" "an0 backend \xF0\n");
  EXPECT_EQ(CAPTURED_BACKEND.value(), device("Vulk\xEF\xBF\xBD" "an0"));
}

}  // namespace
}  // namespace ombrit::asr
