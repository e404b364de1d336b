// Registers the program's log callback with whisper.cpp and ggml, once.
#include "engine_log_hook.h"

#include <ggml.h>
#include <whisper.h>

#include <mutex>

#include "log_sink.h"

namespace ombrit::asr {

namespace {

// Guards the body of hook_engine_logs_once.
constinit std::once_flag LOG_HOOKS_ONCE;

// ggml_log_callback's shape around forward_engine_log, which is engine-free
// and takes the level as its number.
void engine_log_callback(enum ggml_log_level level, const char* text, void* user_data) {
  forward_engine_log(static_cast<int>(level), text, user_data);
}

}  // namespace

void hook_engine_logs_once() noexcept {
  std::call_once(LOG_HOOKS_ONCE, [] {
    whisper_log_set(engine_log_callback, nullptr);
    ggml_log_set(engine_log_callback, nullptr);
  });
}

}  // namespace ombrit::asr
