// The built-in voice-activity model: its bytes are pinned, and whisper.cpp's
// VAD loads it and tells real speech from silence with the measure's settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "asr_process.h"
#include "vad_install.h"
#include "vad_model_data.h"
#include "whisper_binding.h"
#include "whisper_local.h"

namespace ombrit::asr {
namespace {

// SHA-256 of `bytes` in lower-case hex, by coreutils' sha256sum.
std::string sha256_hex(std::span<const std::byte> bytes) {
  testing::ScratchDir dir;
  const auto file = dir.path() / "bytes";
  testing::write_file(file, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char hex[65] = {};
  const std::size_t n = std::fread(hex, 1, 64, pipe);
  pclose(pipe);
  return std::string(hex, n);
}

TEST(EmbeddedVadModel, IsThePinnedConversionOfSilero512) {
  EXPECT_EQ(ombrit_embedded_vad_model_end - ombrit_embedded_vad_model,
            static_cast<std::ptrdiff_t>(VAD_MODEL_BYTES));
  EXPECT_EQ(sha256_hex(EMBEDDED_VAD_MODEL),
            "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf");
}

// Segments of the speech measure for `pcm` (16 kHz s16le).
std::vector<SpeechSegment> measure(whisper_vad_context* vad, const std::string& pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  const std::vector<float> audio = samples_to_float(samples);
  auto segments = vad_segments_from_samples(vad, speech_measure_params(), audio);
  EXPECT_TRUE(segments);
  if (!segments) return {};
  return collect_speech_segments(std::move(*segments));
}

TEST(EmbeddedVadModel, FindsSpokenSentenceAndNoSpeechInSilence) {
  auto vad = init_vad_context_from_memory(EMBEDDED_VAD_MODEL);
  ASSERT_TRUE(vad) << "whisper.cpp refused the built-in model";

  const std::string speech = testing::spoken_sentence_pcm();
  ASSERT_GT(speech.size(), 16000u * 2 * 2) << "espeak-ng gave less than two seconds";
  const float speech_cs = static_cast<float>(speech.size() / 2) / 160.0f;
  const std::vector<SpeechSegment> spoken = measure(vad->get(), speech);
  EXPECT_FALSE(is_little_speech(spoken));
  // Most of a continuously spoken sentence is speech.
  EXPECT_GT(speech_total_cs(spoken), 0.6f * speech_cs);

  EXPECT_TRUE(measure(vad->get(), testing::silence_pcm(2.0)).empty());

  // Speech, two seconds of silence, speech: two stretches with the gap between them.
  const std::vector<SpeechSegment> split = measure(vad->get(), speech + testing::silence_pcm(2.0) + speech);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_GT(split[1].start_cs - split[0].end_cs, 150.0f);

  // No samples at all: an empty list, not a failure.
  EXPECT_TRUE(measure(vad->get(), std::string()).empty());
}

}  // namespace
}  // namespace ombrit::asr
