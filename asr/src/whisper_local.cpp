// LocalRecognizer: model load with the voice-activity model, and transcription.
#include "whisper_local.h"

#include <filesystem>

#include "engine_log_hook.h"
#include "hallucination_filter.h"
#include "ombrit/sidecar/gpu_probe.h"
#include "ombrit/sidecar/unicode.h"
#include "repetition_collapse.h"
#include "vad_install.h"
#include "vad_messages.h"
#include "vad_model_data.h"

namespace ombrit::asr {

// The message gets a Portuguese prefix chosen by its kind; a kind outside the two listed falls
// through to the bare message.
std::string asr_error_text(const AsrError& error) {
  switch (error.kind) {
    case AsrError::Unavailable:
      return "ASR indisponível: " + error.message;
    case AsrError::Failed:
      return "falha de transcrição: " + error.message;
  }
  return error.message;
}

// Value-initialising the record zeroes every field not set below, so only these six thresholds
// steer the speech measurement.
whisper_vad_params speech_measure_params() {
  whisper_vad_params params{};
  params.threshold = VAD_THRESHOLD;
  params.min_speech_duration_ms = VAD_MIN_SPEECH_MS;
  params.min_silence_duration_ms = VAD_MIN_SILENCE_MS;
  params.max_speech_duration_s = VAD_MAX_SPEECH_S;
  params.speech_pad_ms = VAD_SPEECH_PAD_MS;
  params.samples_overlap = VAD_SAMPLES_OVERLAP_S;
  return params;
}

// Each 16-bit sample is divided by SAMPLE_DIVISOR, in order; an empty span gives an empty vector.
std::vector<float> samples_to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const std::int16_t s : samples) out.push_back(static_cast<float>(s) / SAMPLE_DIVISOR);
  return out;
}

// Takes ownership of the list, copies each segment's start and end (centiseconds), and frees the
// whisper.cpp list before returning. A negative count reserves nothing and the loop never runs.
std::vector<SpeechSegment> collect_speech_segments(VadSegmentsOwner segments) {
  std::vector<SpeechSegment> out;
  const int count = vad_segment_count(segments.get());
  out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    out.push_back({vad_segment_start(segments.get(), i), vad_segment_end(segments.get(), i)});
  }
  segments.reset();
  return out;
}

// A segment whose end is not after its start adds nothing. For example, {100, 250} and {300, 280}
// give 150 + 0 = 150.
float speech_total_cs(std::span<const SpeechSegment> segments) {
  float total = 0.0f;
  for (const SpeechSegment& s : segments) {
    const float length = s.end_cs - s.start_cs;
    total += length > 0.0f ? length : 0.0f;
  }
  return total;
}

// An empty list always counts as little speech, even though the sum is never computed.
bool is_little_speech(std::span<const SpeechSegment> segments) {
  return segments.empty() || speech_total_cs(segments) < LITTLE_SPEECH_CS;
}

// The steps run in order: log hook, UTF-8 check on the path, model context, recognition state,
// then the voice-activity model. Only the first four can fail the load.
std::expected<LocalRecognizer, AsrError> LocalRecognizer::load(std::string_view model_path,
                                                               std::optional<std::string> idioma) {
  hook_engine_logs_once();
  if (!unicode::is_valid_utf8(model_path)) {
    return std::unexpected(AsrError{AsrError::Unavailable, "caminho do modelo inválido (não-UTF8)"});
  }
  const whisper_context_params params = recognition_context_params(gpu_available());

  auto context = init_context_from_file(model_path, params);
  if (!context) {
    return std::unexpected(
        AsrError{AsrError::Unavailable, "carregar modelo: " + engine_error_text(context.error())});
  }
  // On failure the only context handle goes with `context`, freeing the context.
  auto state = init_recognition_state(*context);
  if (!state) {
    return std::unexpected(
        AsrError{AsrError::Unavailable, "criar estado: " + engine_error_text(state.error())});
  }

  // The context is made from the built-in bytes, once the same bytes lie
  // beside the model: the file is for the host's eyes, and reading it back
  // by name could meet whatever was renamed over it meanwhile.
  VadContextOwner vad;
  // When the model cannot be placed beside the speech model, or its context fails, `vad` stays
  // empty. The recognizer still loads, and transcribe then skips speech measurement.
  if (install_vad_model(std::filesystem::path(model_path))) {
    auto loaded = init_vad_context_from_memory(EMBEDDED_VAD_MODEL);
    if (loaded) {
      vad = std::move(*loaded);
    } else {
      write_diagnostic_line(vad_not_loaded_line());
    }
  }
  return LocalRecognizer(std::move(*state), std::move(idioma), std::move(vad));
}

// Returns true only when voice activity ran and found little speech. A failed run writes a
// diagnostic and returns false, so the hallucination filter is not applied.
bool LocalRecognizer::measure_speech(std::span<const float> samples) {
  auto segments = vad_segments_from_samples(vad_context.get(), speech_measure_params(), samples);
  if (!segments) {
    write_diagnostic_line(vad_failed_line());
    return false;
  }
  const std::vector<SpeechSegment> speech = collect_speech_segments(std::move(*segments));
  return is_little_speech(speech);
}

std::expected<Transcription, AsrError> LocalRecognizer::transcribe(
    std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  if (sample_rate != SAMPLE_RATE_HZ) {
    return std::unexpected(AsrError{
        AsrError::Failed, "whisper espera 16 kHz, recebido " + std::to_string(sample_rate) + " Hz"});
  }
  const std::vector<float> audio = samples_to_float(samples);
  // Without a voice-activity context, the text is never passed to the hallucination filter.
  const bool little_speech = vad_context ? measure_speech(audio) : false;

  // The language text handed to whisper.cpp lives until the run returns.
  std::optional<std::string> language;
  // A language holding NUL fails before whisper.cpp runs. The copy, not `idioma`, may be shortened
  // to fit whisper.cpp's log line.
  if (idioma) {
    auto copy = nul_terminated_copy(*idioma);
    if (!copy) {
      return std::unexpected(AsrError{AsrError::Failed, "full: " + engine_error_text(copy.error())});
    }
    language = std::move(*copy);
    fit_language_to_whisper_log(*language);
  }
  // The thread count is worked out again on every call from the current CPU affinity.
  const whisper_full_params params = full_run_params(
      language ? language->c_str() : nullptr, decode_threads(available_processors()));
  if (auto run = run_full(*recognition_state, params, audio); !run) {
    return std::unexpected(AsrError{AsrError::Failed, "full: " + engine_error_text(run.error())});
  }

  std::string joined;
  const int count = segment_count(*recognition_state);
  for (int i = 0; i < count; ++i) {
    // A segment whisper.cpp gives no text for is skipped rather than failing the transcription.
    if (auto text = segment_text(*recognition_state, i)) joined += *text;
  }
  // Trimming comes before collapsing repeats. The result carries the language as given, not the
  // shortened copy.
  std::string text = collapse_repeats(unicode::trim(joined));
  if (little_speech) text = filter_hallucination(text);
  return Transcription{std::move(text), idioma};
}

void LocalRecognizer::release() {
  // The state goes first, dropping its context handle, before the other members.
  recognition_state.reset();
  idioma.reset();
  vad_context.reset();
}

LocalRecognizer& LocalRecognizer::operator=(LocalRecognizer&& other) noexcept {
  // Without the self-check, release() would empty both sides before the moves.
  if (this != &other) {
    release();
    recognition_state = std::move(other.recognition_state);
    idioma = std::move(other.idioma);
    vad_context = std::move(other.vad_context);
  }
  return *this;
}

LocalRecognizer::~LocalRecognizer() { release(); }

}  // namespace ombrit::asr
