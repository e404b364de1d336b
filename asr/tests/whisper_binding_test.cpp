// The binding layer's texts and rules, and the pieces of a transcription that
// stand alone: error texts, sample conversion, the speech measure, threads.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "asr_main.h"
#include "asr_process.h"
#include "vad_messages.h"
#include "whisper_binding.h"
#include "whisper_local.h"

namespace ombrit::asr {
namespace {

// asr_error_text puts a prefix chosen by kind before the message: Unavailable reads "ASR
// indisponível: ", Failed reads "falha de transcrição: ". engine_error_text adds the index for
// NulInText and the code for RunFailed after its fixed sentence.
TEST(ErrorTexts, EveryEngineErrorAndPrefixReadsAsTheHostSeesIt) {
  struct Case {
    AsrError error;
    const char* text;
  };
  const Case cases[] = {
      {{AsrError::Unavailable, "carregar modelo: " + engine_error_text({EngineError::ContextNotCreated})},
       "ASR indisponível: carregar modelo: Failed to create a new whisper context."},
      {{AsrError::Unavailable, "carregar modelo: " + engine_error_text({EngineError::NulInText, 3})},
       "ASR indisponível: carregar modelo: A null byte was detected in a user-provided string. Index: 3"},
      {{AsrError::Failed, "full: " + engine_error_text({EngineError::EmptyAudio})},
       "falha de transcrição: full: Input sample buffer was empty."},
      {{AsrError::Failed, "full: " + engine_error_text({EngineError::RunFailed, -6})},
       "falha de transcrição: full: Generic whisper error. Varies depending on the function. Error code: -6"},
      {{AsrError::Failed, engine_error_text({EngineError::NoResult})},
       "falha de transcrição: Whisper returned a null pointer."},
  };
  for (const Case& c : cases) EXPECT_EQ(asr_error_text(c.error), c.text);
}

// The lines are compared as raw UTF-8 bytes, including the em dash U+2014 and the closing newline.
// Only the not-written line carries a variable part: the system error text, set in parentheses.
TEST(ErrorTexts, VadLinesOnStandardErrorReadByteForByte) {
  const std::pair<std::string, const char*> cases[] = {
      {vad_not_written_line("File exists (os error 17)"),
       "[vad] n\xC3\xA3o gravei o modelo do VAD (File exists (os error 17)) \xE2\x80\x94 transcri\xC3\xA7\xC3\xA3o sem VAD\n"},
      {vad_not_loaded_line(),
       "[vad] n\xC3\xA3o carregou (NullPointer) \xE2\x80\x94 transcri\xC3\xA7\xC3\xA3o sem VAD\n"},
      {vad_failed_line(), "[vad] falhou neste trecho (NullPointer) \xE2\x80\x94 transcreve inteiro\n"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(line, text);
}

// The index is a byte offset, not a character count. In "olá\0x", á takes two bytes, so the NUL
// sits at offset 4.
TEST(NulTerminatedCopy, RefusesTextWithNulAtItsByteOffset) {
  EXPECT_EQ(nul_terminated_copy(std::string_view("pt", 2)), std::string("pt"));
  EXPECT_EQ(nul_terminated_copy(std::string_view("ol\xC3\xA1\0x", 6)).error(),
            (EngineError{EngineError::NulInText, 4}));
  EXPECT_EQ(nul_terminated_copy(std::string_view("\0", 1)).error(),
            (EngineError{EngineError::NulInText, 0}));
}

// Processors minus one, clamped to 4..8. For example, 6 gives 5 and 9 gives 8. An unknown count
// (nullopt), 0, 1, 2 and 5 all fall to the floor of 4, and 32 is capped at 8.
TEST(DecodeThreads, ProcessorsMinusOneWithinFourToEight) {
  const std::pair<std::optional<unsigned>, int> cases[] = {
      {std::nullopt, 4}, {0u, 4}, {1u, 4}, {2u, 4}, {5u, 4}, {6u, 5},
      {7u, 6},           {9u, 8}, {32u, 8},
  };
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(decode_threads(processors), threads) << (processors ? *processors : 0u);
  }
  // decode_threads takes nullopt when the count is unknown, but on the test machine
  // available_processors must report a value.
  ASSERT_TRUE(available_processors().has_value());
}

// The count is the processors this process may run on, not the machine's.
TEST(DecodeThreads, AvailableProcessorsFollowTheAffinitySet) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t three;
  CPU_ZERO(&three);
  // Takes the first three processors the process may already use, so that the narrowed set is one
  // sched_setaffinity accepts.
  for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&three) < 3; ++c) {
    if (CPU_ISSET(c, &allowed)) CPU_SET(c, &three);
  }
  if (CPU_COUNT(&three) < 3) GTEST_SKIP() << "fewer than three processors";
  // The affinity is narrowed in a child process, so the parent keeps its own set for the tests
  // that follow. The child ends with _exit and reports through its exit status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = sched_setaffinity(0, sizeof three, &three) == 0 && available_processors() == 3u;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FullRunParams, OverrideWhisperDefaultsThatWouldLeakOrMislead) {
  const whisper_full_params none = full_run_params(nullptr, 6);
  EXPECT_EQ(none.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(none.language, nullptr);  // whisper.cpp's default "en" is never kept
  EXPECT_EQ(none.greedy.best_of, 1);
  EXPECT_EQ(none.n_threads, 6);
  EXPECT_FALSE(none.print_special || none.print_progress || none.print_realtime || none.print_timestamps);
  EXPECT_EQ(none.temperature_inc, 0.0f);
  EXPECT_FALSE(none.vad);
  const char* pt = "pt";
  EXPECT_EQ(full_run_params(pt, 4).language, pt);

  // The argument sets use_gpu directly, and flash_attn stays off in both cases.
  const whisper_context_params context = recognition_context_params(true);
  EXPECT_TRUE(context.use_gpu);
  EXPECT_FALSE(context.flash_attn);
  EXPECT_FALSE(recognition_context_params(false).use_gpu);
}

// There is no clipping: -32768 / 32767 gives about -1.0000305, just below -1, and 16384 maps to
// about 0.50001526 rather than exactly 0.5.
TEST(SamplesToFloat, DividesBy32767WithoutClipping) {
  const std::int16_t samples[] = {32767, 16384, -32768, 0};
  const std::vector<float> f = samples_to_float(samples);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], 16384.0f / 32767.0f);
  EXPECT_FLOAT_EQ(f[1], 0.50001526f);
  EXPECT_LT(f[2], -1.0f);
  EXPECT_FLOAT_EQ(f[2], -1.0000305f);
  EXPECT_EQ(f[3], 0.0f);
}

// Each pair is read low byte first: FF 7F gives 0x7FFF = 32767, and 00 80 gives -32768. A trailing
// odd byte produces no sample.
TEST(PayloadToSamples, LittleEndianPairsAndALastOddByteIgnored) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<Bytes, std::vector<std::int16_t>> cases[] = {
      {{}, {}},
      {{0x12}, {}},
      {{0xFF, 0x7F, 0x55}, {32767}},
      {{0x00, 0x80}, {-32768}},
      {{0x01, 0x00, 0xFF, 0xFF}, {1, -1}},
  };
  for (const auto& [bytes, samples] : cases) EXPECT_EQ(payload_to_samples(bytes), samples);
}

// speech_total_cs adds end minus start for each segment, and a negative span adds zero. Speech
// counts as little below 10 cs. For example, {0,4},{6,9} gives 4+3 = 7, which is little, while
// {0,10} gives exactly 10, which is not.
TEST(SpeechMeasure, LittleSpeechBelowTenCentisecondsOrNoSegment) {
  struct Case {
    std::vector<SpeechSegment> segments;
    float total;
    bool little;
  };
  const Case cases[] = {
      {{}, 0.0f, true},
      {{{0, 4}, {6, 9}}, 7.0f, true},
      {{{0, 10}}, 10.0f, false},
      {{{20, 12}, {0, 9}}, 9.0f, true},  // an end before its start adds nothing
      {{{100, 445}}, 345.0f, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speech_total_cs(c.segments), c.total);
    EXPECT_EQ(is_little_speech(c.segments), c.little) << c.total;
  }
}

// A missing model file gives ContextNotCreated. Voice-activity bytes that whisper.cpp cannot load
// give NoResult.
TEST(Binding, MissingModelAndForeignVadBytesGiveTheirErrors) {
  testing::ScratchDir dir;
  auto context = init_context_from_file((dir.path() / "absent.bin").string(), recognition_context_params(false));
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, EngineError::ContextNotCreated);

  const std::string not_a_model(64, 'x');
  auto vad = init_vad_context_from_memory(std::as_bytes(std::span(not_a_model)));
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().kind, EngineError::NoResult);
}

// In-process: the rate check and a language holding U+0000 are answered as
// errors, and the recognizer keeps working after them.
TEST(LocalRecognizer, WrongRateAndNulLanguageFailWithoutHarm) {
  testing::ScratchDir dir;
  const auto model = testing::write_random_model(dir.path());
  // The model is loaded with no language (nullopt).
  auto recognizer = LocalRecognizer::load(model.string(), std::nullopt);
  ASSERT_TRUE(recognizer) << recognizer.error().message;
  const std::vector<std::int16_t> audio(1600, 0);

  // The rate is checked before the engine runs, and the error message quotes the rate it received.
  auto wrong_rate = recognizer->transcribe(audio, 44100);
  ASSERT_FALSE(wrong_rate);
  EXPECT_EQ(asr_error_text(wrong_rate.error()), "falha de transcrição: whisper espera 16 kHz, recebido 44100 Hz");

  // Loading accepts a language that holds U+0000 and stores it intact. The NUL is only refused at
  // transcription, as a Failed error whose message carries the "full: " prefix and byte index 1.
  auto with_nul = LocalRecognizer::load(model.string(), std::string("p\0t", 3));
  ASSERT_TRUE(with_nul);
  EXPECT_EQ(*with_nul->language(), std::string("p\0t", 3));
  auto refused = with_nul->transcribe(audio, SAMPLE_RATE_HZ);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AsrError::Failed);
  EXPECT_EQ(refused.error().message, "full: A null byte was detected in a user-provided string. Index: 1");

  // The first recognizer still transcribes after the failed calls. With no language set, idioma
  // has no value.
  auto fine = recognizer->transcribe(audio, SAMPLE_RATE_HZ);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_FALSE(fine->idioma.has_value());
}

}  // namespace
}  // namespace ombrit::asr
