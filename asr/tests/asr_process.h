// Test helpers for ombrit-asr end to end: run the built program over pipes,
// build request lines, make scratch directories and audio.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace ombrit::asr::testing {

struct RunOptions {
  std::string input = {};  // written whole to the program's standard input, then closed
  // Environment changes: a value sets the variable, nullopt removes it.
  // OMBRIT_DISABLE_GPU is set and GGML_VK_VISIBLE_DEVICES removed unless given here.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::filesystem::path cwd = {};                // empty: the test's working directory
  std::optional<uid_t> uid = {};                 // run under this user and group id
  std::filesystem::path binary = {};             // empty: the built ombrit-asr
  bool close_stdout_early = false;            // the host closes its end of standard output
  std::vector<int> closed_descriptors = {};   // standard descriptors it starts with closed
  std::vector<ombrit::testing::ResourceLimit> limits = {};  // set before the program runs
  // Input held back until replies have arrived (see InputStage).
  std::vector<ombrit::testing::InputStage> stages = {};
  // When it has passed, the program is killed and `timed_out` is set (empty: no limit).
  std::optional<std::chrono::milliseconds> timeout = {};
  // The program runs on this many of the test's processors (0: all of them).
  // Two keep its recognition threads at the minimum of 4, so that parallel
  // tests do not each start a thread per processor of the machine.
  unsigned processors = 2;
};

struct RunResult {
  std::string out;
  std::string err;
  int wait_status = 0;
  bool timed_out = false;

  [[nodiscard]] bool exited_zero() const;
  [[nodiscard]] bool killed_by(int signal) const;
  // Standard output split into lines (without their line feeds).
  [[nodiscard]] std::vector<std::string> lines() const;
};

// Runs the program to its end with `options`; fails the test on set-up errors.
[[nodiscard]] RunResult run_asr(const RunOptions& options);

// A request line (with its line feed) followed by `payload`, "bytes" set to
// the payload size. `fields` is the JSON text of the other members, e.g.
// R"("cmd":"transcrever")".
[[nodiscard]] std::string request(const std::string& fields, const std::string& payload = {});
// A JSON string literal for `text` (quotes and escapes).
[[nodiscard]] std::string json_string(const std::string& text);
// "carregar" of `model`; `more` is JSON text of further members, e.g. R"(,"idioma":"pt")".
[[nodiscard]] std::string carregar(const std::filesystem::path& model, const std::string& more = {});
// "transcrever" with `pcm` as its payload.
[[nodiscard]] std::string transcrever(const std::string& pcm);

// Replies the tests meet often.
inline constexpr const char* PING_REPLY = R"({"motor":"ombrit-asr","ok":true})";
inline constexpr const char* LOADED_ON_CPU = R"({"backend":null,"ok":true})";
inline constexpr const char* NO_CONTEXT =
    R"({"erro":"ASR indisponível: carregar modelo: Failed to create a new whisper context.","ok":false})";

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);

// Writes a generated test whisper model into `dir` (readable by everyone) and
// returns its path: random weights (no text on any audio), or a decoder that
// loops on the word "olá" whatever the audio ("olá olá olá …").
[[nodiscard]] std::filesystem::path write_random_model(const std::filesystem::path& dir,
                                                       const std::string& name = "model.bin");
[[nodiscard]] std::filesystem::path write_repeating_model(const std::filesystem::path& dir,
                                                          const std::string& name = "model.bin");
// Copies `file` into `dir` (readable and executable by everyone); returns the copy.
[[nodiscard]] std::filesystem::path copy_into(const std::filesystem::path& dir,
                                              const std::filesystem::path& file);

// 16 kHz mono s16le PCM: a sentence spoken by espeak-ng (resampled by sox),
// and `seconds` of digital silence.
[[nodiscard]] std::string spoken_sentence_pcm();
[[nodiscard]] std::string silence_pcm(double seconds);

}  // namespace ombrit::asr::testing
