// ombrit-asr's logging: a minimal facade with one process-wide sink and a
// maximum level, the program's sink BackendLogSink, which writes nothing and
// only captures the compute back end whisper.cpp announces, and
// forward_engine_log, the callback through which whisper.cpp's and ggml's log
// lines reach it. Nothing here depends on the engines.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrit::asr {

// ---- Logging facade ------------------------------------------------------

// Record levels, from least to most verbose.
enum class LogLevel { Error = 1, Warning, Info, Debug, Trace };

// The facade's maximum level: records more verbose than it are dropped by the
// caller before anything is formatted. Off lets nothing through.
enum class LogLevelFilter { Off = 0, Error, Warning, Info, Debug, Trace };

// One record as the facade hands it to the sink. The views live only for the
// duration of the call; `message` is well-formed UTF-8.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

// A sink of the facade. Its operations may be called on any thread and must
// not throw: library log callbacks come through here.
class LogSink {
 public:
  [[nodiscard]] virtual bool log_sink_enabled(LogLevel level, std::string_view target) const noexcept = 0;
  virtual void log_sink_record(const LogRecord& record) const noexcept = 0;
  virtual void log_sink_flush() const noexcept = 0;

 protected:
  ~LogSink() = default;
};

enum class SinkInstallError {
  AlreadyInstalled,  // the facade already has its one sink
};

// The facade: at most one sink, installed once and never removed, and a
// maximum level that starts at Off. All operations are thread-safe.
class LogFacade {
 public:
  constexpr LogFacade() = default;
  LogFacade(const LogFacade&) = delete;
  LogFacade& operator=(const LogFacade&) = delete;

  // Installs `sink`, which must stay alive as long as the facade; fails when
  // a sink is already installed. Does not change the maximum level.
  [[nodiscard]] std::expected<void, SinkInstallError> install_sink(const LogSink& sink) noexcept;

  void set_max_level(LogLevelFilter level) noexcept;
  [[nodiscard]] LogLevelFilter max_level() const noexcept;

  // True when `level` is not more verbose than the maximum level.
  [[nodiscard]] bool lets_through(LogLevel level) const noexcept;

  // Hands `record` straight to the sink's log_sink_record (log_sink_enabled is
  // not consulted); without a sink the record goes nowhere. The caller has
  // already tested the level.
  void submit(const LogRecord& record) const noexcept;

 private:
  std::atomic<const LogSink*> sink_{nullptr};
  std::atomic<LogLevelFilter> max_level_{LogLevelFilter::Off};
};

// The process-wide facade.
[[nodiscard]] LogFacade& log_facade() noexcept;

// ---- Back-end capture ----------------------------------------------------

// The back end whisper.cpp announced since the last reset.
struct CapturedBackend {
  enum Kind {
    NotCaptured,  // no back-end line since the last reset
    NoGpu,        // whisper.cpp found no GPU
    Device,       // whisper.cpp chose the device named `device`
  };
  Kind kind = NotCaptured;
  std::string device;  // the device name for Device (may be empty); empty otherwise

  // The name the host is told: the device name for Device, none otherwise.
  [[nodiscard]] std::optional<std::string> reported_name() const;

  friend bool operator==(const CapturedBackend&, const CapturedBackend&) = default;
};

// A CapturedBackend behind a mutex. The sink stores into it from whichever
// thread a library logs on; the command loop resets it before a model load
// and reads it after a successful one. Nothing that can throw runs under the
// lock, so no holder can leave it halfway through an update: there is no
// poisoned state to test, and reset() and value() always act.
class CapturedBackendCell {
 public:
  constexpr CapturedBackendCell() = default;
  CapturedBackendCell(const CapturedBackendCell&) = delete;
  CapturedBackendCell& operator=(const CapturedBackendCell&) = delete;

  // Back to NotCaptured; a device name held so far is freed.
  void reset() noexcept;
  // A copy of the value; the value stays.
  [[nodiscard]] CapturedBackend value() const noexcept;
  // Stores `finding` when the value is NotCaptured; otherwise the earlier
  // finding stands and `finding` is discarded.
  void offer(CapturedBackend finding) noexcept;

 private:
  mutable std::mutex mutex_;
  CapturedBackend value_;
};

// The process-wide capture.
extern CapturedBackendCell CAPTURED_BACKEND;

// ---- The program's sink ---------------------------------------------------

// The text whisper.cpp puts in every line of its back-end choice.
inline constexpr std::string_view BACKEND_LINE_MARKER = "whisper_backend_init_gpu";

// What a message says about the chosen back end: none unless it holds
// BACKEND_LINE_MARKER; then NoGpu when it holds "no GPU found", else Device
// when it holds "using " (the name runs from after the first "using " to the
// next "using ", cut at the first " backend" and trimmed of White_Space),
// else none.
[[nodiscard]] std::optional<CapturedBackend> backend_finding(std::string_view message);

// The program's one sink: writes nothing anywhere; every record that reports
// a back-end choice is offered to CAPTURED_BACKEND.
class BackendLogSink final : public LogSink {
 public:
  constexpr BackendLogSink() = default;
  // True, whatever the level and target.
  [[nodiscard]] bool log_sink_enabled(LogLevel level, std::string_view target) const noexcept override;
  void log_sink_record(const LogRecord& record) const noexcept override;
  // Nothing to flush.
  void log_sink_flush() const noexcept override;
};

// Start-up of ombrit-asr: installs the process's BackendLogSink in
// log_facade() and, only when that succeeded, sets the maximum level to Info.
[[nodiscard]] std::expected<void, SinkInstallError> install_backend_log_sink() noexcept;

// ---- Library log lines ----------------------------------------------------

// The facade level of a library log level (ggml's numbering, which whisper.cpp
// shares: 0 none, 1 debug, 2 info, 3 warning, 4 error, 5 continuation): 0 and 5
// give Trace, 1 Debug, 2 Info, 3 Warning, 4 Error, any other value Warning.
[[nodiscard]] LogLevel facade_level_for(int library_level) noexcept;

// The log callback registered with whisper.cpp and ggml (user data unused):
// forwards one library line to log_facade(). When the mapped level passes the
// maximum level, `text` (NUL-terminated) is decoded leniently as UTF-8 and
// trimmed of White_Space, and submitted as the message; for a level outside
// 0 to 5 a note naming the value precedes it. A null `text` is ignored.
void forward_engine_log(int library_level, const char* text, void* user_data) noexcept;

// forward_engine_log into the given facade.
void forward_engine_log_to(const LogFacade& facade, int library_level, const char* text) noexcept;

}  // namespace ombrit::asr
