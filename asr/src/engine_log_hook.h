// Routes whisper.cpp's and ggml's log lines into ombrit-asr's log sink, once
// per process. The only part of the logging that links the engines.
#pragma once

namespace ombrit::asr {

// Registers forward_engine_log (log_sink.h) with whisper.cpp's log setter and
// then with ggml's, without user data. The body runs at most once per
// process; a caller that arrives while it runs waits for it, and every later
// call returns at once. The callbacks are never removed.
void hook_engine_logs_once() noexcept;

}  // namespace ombrit::asr
