// The logging facade, the back-end capture and the library log callback.
#include "log_sink.h"

#include <cstring>
#include <utility>

#include "asr_unicode.h"
#include "ombrit/sidecar/unicode.h"

namespace ombrit::asr {

// ---- Logging facade ------------------------------------------------------

std::expected<void, SinkInstallError> LogFacade::install_sink(const LogSink& sink) noexcept {
  const LogSink* expected_empty = nullptr;
  if (!sink_.compare_exchange_strong(expected_empty, &sink, std::memory_order_acq_rel)) {
    return std::unexpected(SinkInstallError::AlreadyInstalled);
  }
  return {};
}

void LogFacade::set_max_level(LogLevelFilter level) noexcept { max_level_.store(level, std::memory_order_relaxed); }

LogLevelFilter LogFacade::max_level() const noexcept { return max_level_.load(std::memory_order_relaxed); }

bool LogFacade::lets_through(LogLevel level) const noexcept {
  return static_cast<int>(level) <= static_cast<int>(max_level());
}

void LogFacade::submit(const LogRecord& record) const noexcept {
  if (const LogSink* sink = sink_.load(std::memory_order_acquire)) sink->log_sink_record(record);
}

LogFacade& log_facade() noexcept {
  static constinit LogFacade facade;
  return facade;
}

// ---- Back-end capture ----------------------------------------------------

std::optional<std::string> CapturedBackend::reported_name() const {
  if (kind == Device) return device;
  return std::nullopt;
}

constinit CapturedBackendCell CAPTURED_BACKEND;

// std::mutex has no poisoned state. The three critical sections below are
// noexcept and do nothing but swap, move-assign or copy the value, so an
// exception cannot unwind out of one and leave a half-written value behind the
// lock (the state poisoning would have to report). The only call that can fail
// under the lock is the allocation of value()'s copy; noexcept turns that into
// the end of the process rather than an unwinding holder.

void CapturedBackendCell::reset() noexcept {
  CapturedBackend cleared;
  {
    std::lock_guard lock(mutex_);
    std::swap(value_, cleared);
  }
  // The earlier device name is freed here, outside the lock.
}

CapturedBackend CapturedBackendCell::value() const noexcept {
  std::lock_guard lock(mutex_);
  return value_;
}

void CapturedBackendCell::offer(CapturedBackend finding) noexcept {
  std::lock_guard lock(mutex_);
  if (value_.kind == CapturedBackend::NotCaptured) value_ = std::move(finding);
}

// ---- The program's sink ---------------------------------------------------

namespace {

constexpr std::string_view NO_GPU_TEXT = "no GPU found";
constexpr std::string_view USING_TEXT = "using ";
constexpr std::string_view BACKEND_TEXT = " backend";

// The sink installed by install_backend_log_sink; it has no state.
constinit const BackendLogSink PROCESS_SINK;

}  // namespace

std::optional<CapturedBackend> backend_finding(std::string_view message) {
  if (message.find(BACKEND_LINE_MARKER) == std::string_view::npos) return std::nullopt;
  if (message.find(NO_GPU_TEXT) != std::string_view::npos) return CapturedBackend{CapturedBackend::NoGpu, {}};
  const std::size_t using_at = message.find(USING_TEXT);
  if (using_at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(using_at + USING_TEXT.size());
  rest = rest.substr(0, rest.find(USING_TEXT));  // npos keeps it whole
  rest = rest.substr(0, rest.find(BACKEND_TEXT));
  return CapturedBackend{CapturedBackend::Device, std::string(unicode::trim(rest))};
}

bool BackendLogSink::log_sink_enabled(LogLevel, std::string_view) const noexcept { return true; }

void BackendLogSink::log_sink_record(const LogRecord& record) const noexcept {
  // Lines without the marker never touch the capture's lock.
  if (std::optional<CapturedBackend> finding = backend_finding(record.message)) {
    CAPTURED_BACKEND.offer(std::move(*finding));
  }
}

void BackendLogSink::log_sink_flush() const noexcept {}

std::expected<void, SinkInstallError> install_backend_log_sink() noexcept {
  auto installed = log_facade().install_sink(PROCESS_SINK);
  if (installed) log_facade().set_max_level(LogLevelFilter::Info);
  return installed;
}

// ---- Library log lines ----------------------------------------------------

namespace {

constexpr std::string_view ENGINE_LOG_TARGET = "ombrit_asr::engine";

}  // namespace

LogLevel facade_level_for(int library_level) noexcept {
  switch (library_level) {
    case 0: return LogLevel::Trace;    // none
    case 1: return LogLevel::Debug;    // debug
    case 2: return LogLevel::Info;     // info
    case 3: return LogLevel::Warning;  // warning
    case 4: return LogLevel::Error;    // error
    case 5: return LogLevel::Trace;    // continuation of the previous line
    default: return LogLevel::Warning;
  }
}

// noexcept: the libraries call this from C. Decoding allocates; a failed
// allocation ends the process instead of unwinding into the library.
void forward_engine_log_to(const LogFacade& facade, int library_level, const char* text) noexcept {
  if (text == nullptr) return;  // neither library does this; there is nothing to forward
  const LogLevel level = facade_level_for(library_level);
  if (!facade.lets_through(level)) return;  // nothing is decoded for a dropped line
  const std::string decoded = decode_utf8_lossy(std::string_view(text, std::strlen(text)));
  const std::string_view trimmed = unicode::trim(decoded);
  if (library_level >= 0 && library_level <= 5) {
    facade.submit(LogRecord{level, ENGINE_LOG_TARGET, trimmed});
    return;
  }
  const std::string noted = "[library log level " + std::to_string(library_level) + "] " + std::string(trimmed);
  facade.submit(LogRecord{level, ENGINE_LOG_TARGET, noted});
}

void forward_engine_log(int library_level, const char* text, void* /*user_data*/) noexcept {
  forward_engine_log_to(log_facade(), library_level, text);
}

}  // namespace ombrit::asr
