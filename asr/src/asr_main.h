// asr_main: the command loop of ombrit-asr, and what travels between the loop
// and the recognition engine (samples, the release orders).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "whisper_local.h"

namespace ombrit::asr {

// The loop's one model; empty until a "carregar" succeeds.
using ModelSlot = std::optional<LocalRecognizer>;

// Reads requests from standard input and answers them on standard output
// until the input ends, "sair", an unreadable request or a failed reply write;
// then releases the model and returns. "abortar" ends the process at once.
void asr_main();

// The payload as little-endian signed 16-bit samples; a last odd byte is
// ignored, so fewer than two bytes give no sample.
[[nodiscard]] std::vector<std::int16_t> payload_to_samples(std::span<const std::uint8_t> payload);

// Releases the model in `slot`, if any (its state, language, VAD context in
// that order); the slot is then empty.
void release_recognizer(ModelSlot& slot);

// Frees the text of `transcription`, then its language.
void release_transcription(Transcription& transcription);

}  // namespace ombrit::asr
