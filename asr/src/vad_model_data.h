// EMBEDDED_VAD_MODEL: the Silero voice-activity model 5.1.2 in whisper.cpp's
// ggml VAD format, carried inside the program (asr/data/silero-v5.1.2.bin,
// produced by asr/tools/convert_silero_vad.py). The program writes these bytes
// out beside the speech model, compares them with what lies there, and makes
// its voice-activity context from them.
#pragma once

#include <cstddef>
#include <span>

namespace ombrit::asr {

inline constexpr std::size_t VAD_MODEL_BYTES = 885098;

}  // namespace ombrit::asr

// Placed by vad_model_data.cpp; the end symbol lets a test check the size.
extern "C" const std::byte ombrit_embedded_vad_model[ombrit::asr::VAD_MODEL_BYTES];
extern "C" const std::byte ombrit_embedded_vad_model_end[];

namespace ombrit::asr {

inline constexpr std::span<const std::byte, VAD_MODEL_BYTES> EMBEDDED_VAD_MODEL{
    ombrit_embedded_vad_model, VAD_MODEL_BYTES};

}  // namespace ombrit::asr
