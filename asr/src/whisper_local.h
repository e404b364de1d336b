// whisper_local: ombrit-asr's recognition engine. LocalRecognizer loads a
// whisper.cpp speech model together with the built-in voice-activity model and
// turns 16 kHz audio into recognised, collapsed and filtered text.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "whisper_binding.h"

namespace ombrit::asr {

// The error of a load or a transcription; `message` names the failed step
// and its cause.
struct AsrError {
  enum Kind {
    Unavailable,  // loading the model failed
    Failed,       // a transcription failed
  };
  Kind kind;
  std::string message;
};

// The text of `error` as it goes out in "erro": "ASR indisponível: " or
// "falha de transcrição: " followed by the message.
[[nodiscard]] std::string asr_error_text(const AsrError& error);

// The result of one transcription.
struct Transcription {
  std::string texto;                  // recognised and cleaned text, possibly empty
  std::optional<std::string> idioma;  // the language code the model was loaded with
};

// One speech stretch found by the voice-activity model, in centiseconds.
struct SpeechSegment {
  float start_cs;
  float end_cs;
};

inline constexpr std::uint32_t SAMPLE_RATE_HZ = 16000;
inline constexpr float SAMPLE_DIVISOR = 32767.0f;
inline constexpr float VAD_THRESHOLD = 0.35f;
inline constexpr int VAD_MIN_SPEECH_MS = 100;
inline constexpr int VAD_MIN_SILENCE_MS = 100;
inline constexpr float VAD_MAX_SPEECH_S = std::numeric_limits<float>::max();
inline constexpr int VAD_SPEECH_PAD_MS = 30;
inline constexpr float VAD_SAMPLES_OVERLAP_S = 0.1f;
inline constexpr float LITTLE_SPEECH_CS = 10.0f;

// The voice-activity parameter record of the speech measure.
[[nodiscard]] whisper_vad_params speech_measure_params();

// Each sample divided by SAMPLE_DIVISOR, in single precision, none clipped.
[[nodiscard]] std::vector<float> samples_to_float(std::span<const std::int16_t> samples);

// Reads every segment of `segments` in list order, then releases the list.
[[nodiscard]] std::vector<SpeechSegment> collect_speech_segments(VadSegmentsOwner segments);

// Sum, in list order and float arithmetic, of max(end − start, 0).
[[nodiscard]] float speech_total_cs(std::span<const SpeechSegment> segments);

// No segment, or a speech total below LITTLE_SPEECH_CS.
[[nodiscard]] bool is_little_speech(std::span<const SpeechSegment> segments);

// A loaded speech model: its recognition state, the language code it was
// loaded with, and the voice-activity context when one could be made.
// Destruction releases them in that order (state, language, VAD context).
class LocalRecognizer {
 public:
  // Loads the model at `model_path` with the optional language code (any
  // text, kept as given). Installs the built-in voice-activity model beside
  // it and loads that too; problems with it write one "[vad] " line to
  // standard error and leave the recogniser without voice-activity measure.
  // Errors are always AsrError::Unavailable.
  [[nodiscard]] static std::expected<LocalRecognizer, AsrError> load(
      std::string_view model_path, std::optional<std::string> idioma);

  // Recognises `samples` (mono, at `sample_rate` Hz) in one whisper.cpp run.
  // Errors are always AsrError::Failed; the recogniser stays usable.
  [[nodiscard]] std::expected<Transcription, AsrError> transcribe(
      std::span<const std::int16_t> samples, std::uint32_t sample_rate);

  [[nodiscard]] const std::optional<std::string>& language() const { return idioma; }
  [[nodiscard]] bool has_vad_context() const { return static_cast<bool>(vad_context); }

  LocalRecognizer(LocalRecognizer&&) noexcept = default;
  LocalRecognizer& operator=(LocalRecognizer&& other) noexcept;
  ~LocalRecognizer();

 private:
  LocalRecognizer(RecognitionState state, std::optional<std::string> language, VadContextOwner vad)
      : recognition_state(std::move(state)), idioma(std::move(language)), vad_context(std::move(vad)) {}

  void release();
  // The voice-activity measure: whether the audio holds little speech.
  [[nodiscard]] bool measure_speech(std::span<const float> samples);

  std::optional<RecognitionState> recognition_state;  // engaged while loaded
  std::optional<std::string> idioma;
  VadContextOwner vad_context;
};

}  // namespace ombrit::asr
