// Per-transcription wall time of ombrit-asr against a bare whisper.cpp run.
//
// Every side recognises the same 10 s of speech (espeak-ng, padded with
// silence to 10 s) with the same generated model of whisper's "base" size
// (512 states, 6 encoder and 6 decoder blocks, random weights: the test
// models are too small for the engine's own work to dominate), on the CPU,
// with the parameters ombrit-asr uses (recognition_context_params and
// full_run_params of its binding, language "pt", as many threads as
// decode_threads gives for this process's processors). Three sides:
//   sidecar     the real ombrit-asr, a child process driven over pipes as a
//               host drives it (request line and PCM payload in, reply out);
//   bare        whisper_full_with_state straight on whisper.cpp, in this
//               process, on a state made once;
//   bare + VAD  the same run after the voice-activity measure ombrit-asr
//               makes first (its model, parameters and 4 threads).
// The sides are compared in pairs: sidecar against bare (the whole price of
// the program over the engine) and sidecar against bare + VAD (the price of
// the program's own code and its process). Within a pair the two sides take
// turns run by run, who goes first flipping every round, so that load changes
// on the machine reach both alike. Before each run the bench pauses, untimed,
// as a host's requests come spaced apart.
//
// With --busy[=N] every pair runs twice: on the machine as it is, then with N
// busy processes, one per processor by default (see BusyMachine), started
// before and ended after the loaded rounds. Printed: the median wall time of
// each side (with the fastest and slowest run) and the ratios, idle and
// loaded side by side. --pairs=N runs only the first N pairs.
//
// Usage: asr_overhead_bench <path of ombrit-asr> [rounds per pair=8] [pause ms=200] [--busy[=N]] [--pairs=N]
#include <whisper.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ombrit/test_models/whisper_model.h"
#include "vad_install.h"
#include "whisper_binding.h"
#include "whisper_local.h"

namespace {

namespace fs = std::filesystem;
using ombrit::bench::Child;
using ombrit::bench::DuelOptions;
using ombrit::bench::json_string;
using ombrit::bench::Pair;

constexpr double kAudioSeconds = 10.0;
constexpr const char* kLanguage = "pt";
constexpr const char* kSpeech =
    "O tradutor local recebe frases curtas do aplicativo e devolve a transcrição em poucos "
    "instantes, uma requisição depois da outra, sem guardar nada entre elas.";

std::string read_file(const fs::path& file) {
  std::string bytes;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

// kAudioSeconds of 16 kHz mono signed 16-bit PCM: kSpeech spoken by espeak-ng,
// then silence (or cut, should the speech last longer).
std::string speech_pcm(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.raw";
  const std::string speak = std::string(OMBRIT_ESPEAK_NG) + " -v pt-br -w '" + wav.string() + "' '" + kSpeech + "'";
  const std::string convert = std::string(OMBRIT_SOX) + " '" + wav.string() +
                              "' -t raw -r 16000 -c 1 -b 16 -e signed-integer -L '" + raw.string() + "'";
  if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) {
    throw std::runtime_error("could not make the speech (espeak-ng and sox are needed)");
  }
  std::string pcm = read_file(raw);
  if (pcm.size() < 16000 * 2) throw std::runtime_error("espeak-ng gave less than a second of speech");
  pcm.resize(static_cast<std::size_t>(kAudioSeconds * 16000) * 2, '\0');
  return pcm;
}

std::vector<std::int16_t> pcm_samples(const std::string& pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// The recognition straight on whisper.cpp's C API, with ombrit-asr's settings.
class BareRun {
 public:
  BareRun(const std::string& model_path, const fs::path& vad_path) {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    context_ = whisper_init_from_file_with_params_no_state(model_path.c_str(),
                                                           ombrit::asr::recognition_context_params(false));
    if (context_ == nullptr) throw std::runtime_error("bare run: model load");
    state_ = whisper_init_state(context_);
    if (state_ == nullptr) throw std::runtime_error("bare run: state");
    vad_ = whisper_vad_init_from_file_with_params(vad_path.c_str(), ombrit::asr::vad_context_params());
    if (vad_ == nullptr) throw std::runtime_error("bare run: voice-activity model load");
  }
  BareRun(const BareRun&) = delete;
  BareRun& operator=(const BareRun&) = delete;
  ~BareRun() {
    whisper_vad_free(vad_);
    whisper_free_state(state_);
    whisper_free(context_);
  }

  // The voice-activity measure; returns the number of speech segments.
  int measure_speech(const std::vector<float>& audio) {
    whisper_vad_segments* segments = whisper_vad_segments_from_samples(
        vad_, ombrit::asr::speech_measure_params(), audio.data(), static_cast<int>(audio.size()));
    if (segments == nullptr) throw std::runtime_error("bare run: voice-activity measure");
    const int count = whisper_vad_segments_n_segments(segments);
    whisper_vad_free_segments(segments);
    return count;
  }

  std::string transcribe(std::span<const std::int16_t> samples, bool with_vad) {
    const std::vector<float> audio = ombrit::asr::samples_to_float(samples);
    if (with_vad) (void)measure_speech(audio);
    const whisper_full_params params = ombrit::asr::full_run_params(
        kLanguage, ombrit::asr::decode_threads(ombrit::asr::available_processors()));
    if (whisper_full_with_state(context_, state_, params, audio.data(), static_cast<int>(audio.size())) != 0) {
      throw std::runtime_error("bare run: whisper_full_with_state");
    }
    std::string text;
    const int count = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < count; ++i) text += whisper_full_get_segment_text_from_state(state_, i);
    return text;
  }

 private:
  whisper_context* context_ = nullptr;
  whisper_state* state_ = nullptr;
  whisper_vad_context* vad_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> positional;
  DuelOptions duel_options;
  for (int i = 1; i < argc; ++i) {
    if (!duel_options.take(argv[i])) positional.emplace_back(argv[i]);
  }
  if (positional.empty()) {
    std::fprintf(stderr, "usage: %s <ombrit-asr> [rounds] [pause ms] [--busy[=N]] [--pairs=N]\n", argv[0]);
    return 2;
  }
  const std::string program = positional[0];
  duel_options.rounds = positional.size() > 1 ? std::stoi(positional[1]) : 8;
  duel_options.pause_ms = positional.size() > 2 ? std::stoi(positional[2]) : 200;

  // Removes the model (148 MB) on every way out, after the sidecar has ended.
  const ombrit::bench::TempDir temp_dir("/tmp/ombrit-asr-bench-XXXXXX");
  const fs::path& dir = temp_dir.path();
  const std::string model_path = (dir / "base.bin").string();
  ombrit::test_models::WhisperModelOptions options;
  options.size = ombrit::test_models::WhisperModelSize::base();
  ombrit::test_models::write_whisper_model(model_path, options);
  const std::string pcm = speech_pcm(dir);
  const std::vector<std::int16_t> samples = pcm_samples(pcm);

  // The CPU on every side: no GPU in the sidecar, no Vulkan device in ggml.
  ::setenv("OMBRIT_DISABLE_GPU", "", 1);
  ::unsetenv("GGML_VK_VISIBLE_DEVICES");

  Child sidecar({program});
  const std::string loaded = sidecar.request("{\"cmd\":\"carregar\",\"modelo\":" + json_string(model_path) +
                                             ",\"idioma\":\"" + kLanguage + "\"}\n");
  if (loaded != R"({"backend":null,"ok":true})") {
    std::fprintf(stderr, "carregar failed: %s\n", loaded.c_str());
    return 1;
  }
  // The voice-activity model ombrit-asr has just written beside the model.
  const fs::path vad_path =
      dir / ombrit::asr::VAD_DIR_NAME / ombrit::asr::VAD_FILE_NAME;
  BareRun bare(model_path, vad_path);
  const std::string request = "{\"cmd\":\"transcrever\",\"bytes\":" + std::to_string(pcm.size()) + "}\n" + pcm;

  std::printf("threads: %d recognition, %d voice activity; audio %.0f s; speech segments: %d\n",
              ombrit::asr::decode_threads(ombrit::asr::available_processors()), ombrit::asr::VAD_THREADS,
              kAudioSeconds, bare.measure_speech(ombrit::asr::samples_to_float(samples)));
  std::printf("sidecar: %s\n", sidecar.request(request).c_str());
  std::printf("bare:    %s\n", bare.transcribe(samples, false).c_str());

  const std::vector<Pair> pairs = {
      {"sidecar", "bare", "the program against the engine alone",
       [&] { (void)sidecar.request(request); }, [&] { (void)bare.transcribe(samples, false); }},
      {"sidecar", "bare + VAD", "the program's own code and process",
       [&] { (void)sidecar.request(request); }, [&] { (void)bare.transcribe(samples, true); }},
  };
  ombrit::bench::print_settings("runs", duel_options);
  ombrit::bench::run_pairs(pairs, duel_options,
                           {.name_width = 12, .width = 8, .decimals = 1, .ratio_decimals = 3, .ratio_gap = 20});
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
