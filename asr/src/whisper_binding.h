// The whisper.cpp binding layer of ombrit-asr: one owner per whisper.cpp
// handle, the parameter records the program runs with, and whisper.cpp's
// failures as EngineError values. Every call into whisper.cpp goes through
// here; nothing else frees a whisper.cpp handle.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ombrit/sidecar/fd_owner.h"
#include "whisper_model_check.h"

namespace ombrit::asr {

// The failure of a whisper.cpp call, in the kinds the program reports.
struct EngineError {
  enum Kind {
    ContextNotCreated,  // a model context or recognition state was not created
    NulInText,          // a text for whisper.cpp holds U+0000; whisper.cpp was not called
    EmptyAudio,         // a full run was asked for on zero samples; whisper.cpp was not called
    RunFailed,          // whisper_full_with_state returned a non-zero code
    NoResult,           // a call returned no object (VAD context, VAD segment list)
  };
  Kind kind;
  // NulInText: byte offset of the first NUL; RunFailed: the return code.
  std::int64_t detail = 0;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Makes an assertion inside ggml end the process with its message as one line
// on standard error (no debugger started, nothing on standard output), and an
// uncaught exception with the standard library's report. Run once at start-up.
void install_fault_handlers();

// The fixed English text of an error, e.g. "Failed to create a new whisper
// context." or "Generic whisper error. ... Error code: -6".
[[nodiscard]] std::string engine_error_text(const EngineError& error);

// The short form of EngineError::NoResult in the "[vad] " lines.
inline constexpr std::string_view NO_RESULT_SHORT_FORM = "NullPointer";

// `text` as a NUL-terminated copy for whisper.cpp, or NulInText when it holds
// a NUL byte (the index is that byte's offset).
[[nodiscard]] std::expected<std::string, EngineError> nul_terminated_copy(std::string_view text);

struct ContextDeleter {
  void operator()(whisper_context* context) const { whisper_free(context); }
};
struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
struct VadContextDeleter {
  void operator()(whisper_vad_context* context) const { whisper_vad_free(context); }
};
struct VadSegmentsDeleter {
  void operator()(whisper_vad_segments* segments) const { whisper_vad_free_segments(segments); }
};

// A whisper.cpp model context shared between its holders; the last holder to
// let go frees it with whisper_free.
using SharedContext = std::shared_ptr<whisper_context>;
using StateOwner = std::unique_ptr<whisper_state, StateDeleter>;
using VadContextOwner = std::unique_ptr<whisper_vad_context, VadContextDeleter>;
using VadSegmentsOwner = std::unique_ptr<whisper_vad_segments, VadSegmentsDeleter>;

// A recognition state together with a handle on the context it was made
// from. Destruction frees the state first, then drops the context handle
// (which frees the context when it was the last one).
class RecognitionState {
 public:
  RecognitionState(SharedContext context, StateOwner state)
      : context_(std::move(context)), state_(std::move(state)) {}
  RecognitionState(RecognitionState&&) noexcept = default;
  RecognitionState& operator=(RecognitionState&& other) noexcept {
    state_.reset();  // the old state goes before its context handle
    context_ = std::move(other.context_);
    state_ = std::move(other.state_);
    return *this;
  }
  ~RecognitionState() { state_.reset(); }

  whisper_context* context() const { return context_.get(); }
  whisper_state* state() const { return state_.get(); }

 private:
  SharedContext context_;  // declared first, so released after the state
  StateOwner state_;
};

// Context parameters of the speech model: GPU switch as given, flash
// attention off, device 0, no DTW timestamps (no heads, 128 MiB DTW memory).
[[nodiscard]] whisper_context_params recognition_context_params(bool use_gpu);

// A speech model file, open and checked, ready for whisper.cpp.
struct CheckedModel {
  FdOwner file;
  ModelImage image;
};

// Opens the regular file `path` names with open_regular_file (nothing else
// at the path is ever opened); it must pass check_whisper_model. An all-f32
// model is refused unless whisper.cpp will run it on a GPU device that
// computes its convolution, and so is a model whose weights exceed the
// system's memory, or whose weights and working memory exceed what the
// process's address-space and data limits leave. Everything that fails, from
// a missing file to a damaged one, is ContextNotCreated; a path holding U+0000
// is NulInText, and nothing is opened.
[[nodiscard]] std::expected<CheckedModel, EngineError> open_checked_model(
    std::string_view path, const whisper_context_params& params);

// whisper.cpp's context for a checked model: it loads what the check kept,
// with only the tensor data read from the open file
// (whisper_init_with_params_no_state with a loader over the image). A file
// that was cut or changed since the check began is refused
// (ContextNotCreated), whatever whisper.cpp made of it.
[[nodiscard]] std::expected<SharedContext, EngineError> load_checked_model(
    const CheckedModel& model, const whisper_context_params& params);

// open_checked_model, then load_checked_model.
[[nodiscard]] std::expected<SharedContext, EngineError> init_context_from_file(
    std::string_view path, const whisper_context_params& params);

// whisper_init_state on `context`; the state takes its own context handle.
// whisper.cpp logs its back-end choice at the start of this call.
[[nodiscard]] std::expected<RecognitionState, EngineError> init_recognition_state(
    const SharedContext& context);

inline constexpr int VAD_THREADS = 4;

// Voice-activity context parameters: VAD_THREADS threads, GPU off, device 0.
[[nodiscard]] whisper_vad_context_params vad_context_params();

// A voice-activity context made from the model bytes `model` in memory
// (whisper_vad_init_with_params with a loader over them); NoResult when
// whisper.cpp gives nothing.
[[nodiscard]] std::expected<VadContextOwner, EngineError> init_vad_context_from_memory(
    std::span<const std::byte> model);

// whisper_vad_segments_from_samples over all of `samples`; NoResult when it
// gives no list. `samples` holds at most INT32_MAX values.
[[nodiscard]] std::expected<VadSegmentsOwner, EngineError> vad_segments_from_samples(
    whisper_vad_context* context, const whisper_vad_params& params, std::span<const float> samples);

[[nodiscard]] int vad_segment_count(whisper_vad_segments* segments);
// Start and end of segment `i`, in centiseconds.
[[nodiscard]] float vad_segment_start(whisper_vad_segments* segments, int i);
[[nodiscard]] float vad_segment_end(whisper_vad_segments* segments, int i);

inline constexpr int MIN_DECODE_THREADS = 4;
inline constexpr int MAX_DECODE_THREADS = 8;

// The processors this process may run on (its CPU affinity set), or nothing
// when the system cannot tell.
[[nodiscard]] std::optional<unsigned> available_processors();

// Recognition threads for `processors`: processors − 1, raised to
// MIN_DECODE_THREADS and capped at MAX_DECODE_THREADS; MIN_DECODE_THREADS when
// the count is unknown.
[[nodiscard]] int decode_threads(std::optional<unsigned> processors);

// Shortens `language` (at a character boundary) when whisper.cpp could not log
// it as an unknown language, its log line outgrowing the 1024 bytes that
// whisper.cpp handles. Every language whisper.cpp knows is a few bytes
// long, and it treats all unknown ones alike, so the run is the same.
void fit_language_to_whisper_log(std::string& language);

// Full-run parameters: whisper.cpp's greedy defaults with best-of 1,
// `n_threads` threads, the four print switches off, temperature increment 0,
// and `language` (NUL-terminated, must outlive the run) or none.
[[nodiscard]] whisper_full_params full_run_params(const char* language, int n_threads);

// whisper_full_with_state on all of `samples`. EmptyAudio (whisper.cpp not
// called) for no samples, RunFailed with the code for a non-zero result.
[[nodiscard]] std::expected<void, EngineError> run_full(
    const RecognitionState& state, const whisper_full_params& params, std::span<const float> samples);

// Number of segments of the state's last run.
[[nodiscard]] int segment_count(const RecognitionState& state);

// Text of segment `i` of the last run, read up to its NUL and decoded as
// UTF-8 with one U+FFFD per maximal ill-formed subsequence; nothing when
// whisper.cpp gives no text.
[[nodiscard]] std::optional<std::string> segment_text(const RecognitionState& state, int i);

}  // namespace ombrit::asr
