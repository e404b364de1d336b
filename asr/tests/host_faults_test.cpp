// ombrit-asr when the host misbehaves: input that ends inside a request, a host
// that stops reading replies, "abortar" in the middle of a stream, a model
// file that goes away between two loads, a standard descriptor left closed and
// a file-size limit below the voice-activity model. The built program over
// real pipes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "asr_process.h"
#include "ombrit/test_models/whisper_model.h"
#include "vad_model_data.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json_string;
using testing::request;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;

const std::string LOADED = R"({"backend":null,"ok":true})";
const std::string NO_CONTEXT =
    R"({"erro":"ASR indisponível: carregar modelo: Failed to create a new whisper context.","ok":false})";
const std::string SHORT_PAYLOAD = R"({"erro":"failed to fill whole buffer","ok":false})";
const std::string PING = request(R"("cmd":"ping")");
const std::string PONG = R"({"motor":"ombrit-asr","ok":true})";

std::string carregar(const fs::path& model, const std::string& idioma) {
  return request(R"("cmd":"carregar","modelo":)" + json_string(model.string()) + R"(,"idioma":)" +
                 json_string(idioma));
}

std::string transcrever(const std::string& pcm) { return request(R"("cmd":"transcrever")", pcm); }

std::string transcribed(const std::string& idioma, const std::string& texto) {
  return R"({"idioma":)" + json_string(idioma) + R"(,"ok":true,"texto":)" + json_string(texto) + "}";
}

// A hanging program fails its test instead of stalling the suite.
RunResult run(RunOptions options) {
  options.timeout = 300s;
  RunResult result = testing::run_asr(options);
  EXPECT_FALSE(result.timed_out);
  return result;
}

// 50 ms of silence: transcribed quickly, to no text.
std::string short_silence() { return testing::silence_pcm(0.05); }

// A model whose voice-activity model cannot be installed ("vad" is a regular
// file): loading it writes a "[vad]" line, which shows that the load ran.
fs::path model_with_blocked_vad(const fs::path& dir) {
  testing::write_file(dir / "vad", "x");
  return testing::write_random_model(dir);
}

// The host closes standard input inside a request: the requests before it are
// answered, the cut one gets the reader's error and does not run, and the run
// ends with status 0.
TEST(HostFaults, InputEndingInsideARequest) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const std::string silence = short_silence();
  struct Case {
    const char* name;
    std::string tail;
    std::string reply;
  };
  const Case cases[] = {
      {"audio one byte short", R"({"cmd":"transcrever","bytes":16000})" "\n" + std::string(15999, '\0'),
       SHORT_PAYLOAD},
      {"payload announced on a last line without line feed", R"({"cmd":"transcrever","bytes":2})",
       SHORT_PAYLOAD},
      // The whole request inside the payload is payload, not a request.
      {"payload holding a request", R"({"cmd":"ping","bytes":64})" "\n" + PING, SHORT_PAYLOAD},
      {"request line", R"({"cmd":"transcr)",
       R"({"erro":"EOF while parsing a string at line 1 column 15","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run({.input = carregar(model, "pt") + transcrever(silence) + c.tail});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED, transcribed("pt", ""), c.reply}));
    EXPECT_EQ(result.err, "");
  }
}

// A reply that cannot be written ends the run with status 0: the request whose
// reply failed has run, the ones after it are never read (a load of the
// blocked model would have written its "[vad]" line).
TEST(HostFaults, HostClosingStandardOutput) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  ScratchDir blocked_dir;
  const std::string never_read = carregar(model_with_blocked_vad(blocked_dir.path()), "pt");
  const std::string silence = short_silence();
  {  // before any reply: the first reply fails
    const RunResult result =
        run({.input = carregar(model, "pt") + never_read, .close_stdout_early = true});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.err, "");
  }
  {  // after a load and a transcription: the next transcription runs, its reply fails
    const RunResult result =
        run({.input = carregar(model, "pt") + transcrever(silence),
             .stages = {{.after_lines = 2,
                         .close_stdout = true,
                         .input = transcrever(silence) + never_read}}});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED, transcribed("pt", "")}));
    EXPECT_EQ(result.err, "");
  }
}

// "abortar" ends the process at once by a signal: every earlier reply is out,
// its own payload was read, nothing behind it runs.
TEST(HostFaults, AbortarInTheMiddleOfAStream) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  ScratchDir blocked_dir;
  const std::string never_read = carregar(model_with_blocked_vad(blocked_dir.path()), "pt");
  const std::string silence = short_silence();
  const std::string abortar = R"({"cmd":"abortar"})";
  struct Case {
    const char* name;
    std::string abortar;
    std::string behind;
  };
  const Case cases[] = {
      {"plain", abortar + "\n", never_read + PING},
      {"with a payload", request(R"("cmd":"abortar")", "abcd"), never_read + PING},
      {"with a payload that holds a request", request(R"("cmd":"abortar")", never_read), PING},
      {"last line without line feed", abortar, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result =
        run({.input = carregar(model, "pt") + transcrever(silence) + c.abortar + c.behind});
    EXPECT_TRUE(result.killed_by(SIGABRT)) << result.wait_status;
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED, transcribed("pt", "")}));
    EXPECT_EQ(result.err, "");
  }
}

struct FileId {
  ino_t inode = 0;
  timespec modified = {};
  bool operator==(const FileId& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FileId> file_id(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_ino, st.st_mtim};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The model file is loaded, then goes away (or something else takes its path)
// before the same path is loaded again, with another language. A failed load
// keeps the model, its language and its voice-activity model in memory: speech
// still gives "olá" in "pt", and two seconds of silence are still recognised as
// such and filtered. The installed voice-activity file is left as it was.
TEST(HostFaults, ModelFileGoneBetweenTwoLoads) {
  const std::string speech = testing::spoken_sentence_pcm();
  ASSERT_FALSE(speech.empty());
  const std::string silence = testing::silence_pcm(2.0);
  struct Case {
    const char* name;
    std::function<void(const fs::path& model)> change;
    std::vector<std::string> after;  // replies to the new load, the speech and the silence
  };
  const std::vector<std::string> kept = {NO_CONTEXT, transcribed("pt", "olá"), transcribed("pt", "")};
  const Case cases[] = {
      {"deleted", [](const fs::path& model) { fs::remove(model); }, kept},
      {"renamed", [](const fs::path& model) { fs::rename(model, model.parent_path() / "movido.bin"); }, kept},
      {"replaced by a directory",
       [](const fs::path& model) {
         fs::remove(model);
         fs::create_directory(model);
       },
       kept},
      {"replaced by a file that is not a model",
       [](const fs::path& model) { testing::write_file(model, "not a whisper model"); }, kept},
      // The new model says "tchau", in the new language; the voice-activity file is reused.
      {"replaced by another model",
       [](const fs::path& model) {
         fs::remove(model);
         test_models::WhisperModelOptions options;
         options.repeating_word = " tchau";
         (void)test_models::write_whisper_model(model, options);
       },
       {LOADED, transcribed("en", "tchau"), transcribed("en", "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path model = testing::write_repeating_model(dir.path());
    const fs::path vad_file = dir.path() / "vad" / "silero-v5.1.2.bin";
    std::optional<FileId> installed;
    const RunResult result =
        run({.input = carregar(model, "pt") + transcrever(speech),
             .stages = {{.after_lines = 2,
                         .before =
                             [&] {
                               installed = file_id(vad_file);
                               c.change(model);
                             },
                         .input = carregar(model, "en") + transcrever(speech) + transcrever(silence)}}});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    std::vector<std::string> expected = {LOADED, transcribed("pt", "olá")};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(result.lines(), expected);
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(file_id(vad_file), installed);
    EXPECT_EQ(names_in(dir.path() / "vad"), std::vector<std::string>{"silero-v5.1.2.bin"});
  }
}

// The whole model directory, voice-activity model included, goes away: the
// loaded models keep working; the path, once back, loads and installs the
// voice-activity model again.
TEST(HostFaults, ModelDirectoryGoneAndBack) {
  const std::string speech = testing::spoken_sentence_pcm();
  ASSERT_FALSE(speech.empty());
  const std::string silence = testing::silence_pcm(2.0);
  ScratchDir dir;
  const fs::path model_dir = dir.path() / "modelos";
  fs::create_directory(model_dir);
  const fs::path model = testing::write_repeating_model(model_dir);
  const std::string embedded(reinterpret_cast<const char*>(EMBEDDED_VAD_MODEL.data()),
                             EMBEDDED_VAD_MODEL.size());
  bool vad_came_back = true;
  const RunResult result = run(
      {.input = carregar(model, "pt"),
       .stages = {
           {.after_lines = 1,
            .before = [&] { fs::remove_all(model_dir); },
            .input = carregar(model, "en") + transcrever(speech) + transcrever(silence)},
           {.after_lines = 4,
            .before =
                [&] {
                  vad_came_back = fs::exists(model_dir);
                  fs::create_directory(model_dir);
                  (void)testing::write_repeating_model(model_dir);
                },
            .input = carregar(model, "en") + transcrever(speech) + transcrever(silence)},
       }});
  EXPECT_TRUE(result.exited_zero()) << result.wait_status;
  EXPECT_EQ(result.lines(),
            (std::vector<std::string>{LOADED, NO_CONTEXT, transcribed("pt", "olá"), transcribed("pt", ""),
                                      LOADED, transcribed("en", "olá"), transcribed("en", "")}));
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(vad_came_back);  // the failed load wrote nothing
  EXPECT_EQ(testing::read_file(model_dir / "vad" / "silero-v5.1.2.bin"), embedded);
}

// A host may start the program with a standard descriptor closed. Nothing the
// program or the engine opens may take its number: the voice-activity file
// holds exactly the built-in model, the speech model is unchanged, and the
// other streams carry what they carry otherwise (a closed standard input
// reads as its end, so nothing runs at all).
TEST(HostFaults, StartedWithAStandardDescriptorClosed) {
  const std::string embedded(reinterpret_cast<const char*>(EMBEDDED_VAD_MODEL.data()),
                             EMBEDDED_VAD_MODEL.size());
  const std::string silence = short_silence();
  struct Case {
    int closed;
    std::vector<std::string> lines;
    bool installs;
  };
  const Case cases[] = {
      {0, {}, false},
      {1, {}, true},
      {2, {LOADED, transcribed("pt", "")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("closed descriptor " + std::to_string(c.closed));
    ScratchDir dir;
    const fs::path model = testing::write_random_model(dir.path());
    const std::string original = testing::read_file(model);
    // While the program runs (after the load, or with no reply to wait for at
    // once), the closed descriptor must be taken by /dev/null. A closed
    // standard input ends the run before it can be looked at.
    std::optional<std::string> taken_by;
    const RunResult result =
        run({.input = carregar(model, "pt"),
             .closed_descriptors = {c.closed},
             .stages = {{.after_lines = 1,
                         .before =
                             [&] {
                               if (c.closed == 0) return;
                               taken_by = ombrit::testing::await_child_descriptor_target("ombrit-asr", c.closed, "/dev/null", 10s);
                             },
                         .input = transcrever(silence) + request(R"("cmd":"sair")")}}});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    if (c.closed != 0) {
      EXPECT_EQ(taken_by, "/dev/null");
    }
    EXPECT_EQ(result.lines(), c.lines);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(testing::read_file(model) == original) << "the speech model changed";
    const fs::path vad = dir.path() / "vad";
    if (c.installs) {
      EXPECT_TRUE(testing::read_file(vad / "silero-v5.1.2.bin") == embedded) << "wrong voice-activity file";
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(vad)) files.push_back(entry.path().filename());
      EXPECT_EQ(files, std::vector<fs::path>{"silero-v5.1.2.bin"});
    } else {
      EXPECT_FALSE(fs::exists(vad));
    }
  }
}

// A host that starts the program under a file-size limit (`ulimit -f`) too
// small for the voice-activity model: the write fails instead of ending the
// process, the load goes on without voice activity, and the requests after it
// are answered. The temporary file is removed and no model file is left: the
// limit stops writes at the first byte, in the middle and at the last byte.
TEST(HostFaults, FileSizeLimitBelowTheVoiceActivityModel) {
  const rlim_t size = EMBEDDED_VAD_MODEL.size();
  for (const rlim_t limit : {rlim_t{0}, rlim_t{400 * 1024}, size - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ScratchDir dir;
    const fs::path model = testing::write_random_model(dir.path());
    const RunResult result = run({.input = carregar(model, "pt") + transcrever(short_silence()) + PING,
                                  .limits = {{RLIMIT_FSIZE, limit}}});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED, transcribed("pt", ""), PONG}));
    EXPECT_EQ(result.err,
              "[vad] não gravei o modelo do VAD (File too large (os error 27)) — transcrição sem VAD\n");
    EXPECT_EQ(names_in(dir.path() / "vad"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ombrit::asr
