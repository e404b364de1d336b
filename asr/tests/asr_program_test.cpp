// ombrit-asr end to end: the built program over pipes, with generated whisper
// models, real speech from espeak-ng and the built-in voice-activity model.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "asr_process.h"
#include "damaged_models.h"
#include "ombrit/test_models/whisper_model.h"
#include "vad_model_data.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;
using testing::carregar;
using testing::LOADED_ON_CPU;
using testing::NO_CONTEXT;
using testing::PING_REPLY;
using testing::request;
using testing::run_asr;
using testing::RunOptions;
using testing::ScratchDir;
using testing::transcrever;

const char* const NO_VAD_LINE_FILE_EXISTS =
    "[vad] não gravei o modelo do VAD (File exists (os error 17)) — transcrição sem VAD\n";

std::string installed_vad(const fs::path& dir) {
  return testing::read_file(dir / "vad" / "silero-v5.1.2.bin");
}

std::string embedded_vad() {
  return std::string(reinterpret_cast<const char*>(EMBEDDED_VAD_MODEL.data()), EMBEDDED_VAD_MODEL.size());
}

TEST(CommandLoop, AnswersEveryCommandWithoutAModelAndStopsAtSair) {
  const std::string input =
      request(R"("cmd":"ping")") + request(R"("cmd":"ping")", "12345") + request(R"("cmd":"PING")") +
      request(R"("cmd":"Ping")") + request(R"("cmd":"Transcrever")") + request(R"("cmd":"ping ")") +
      request(R"("cmd":5)") + "[1,2]\n" + request(R"("cmd":"transcrever")", "abcd") +
      request(R"("cmd":"carregar")") + request(R"("cmd":"carregar","modelo":5)") +
      request(R"("cmd":"sair")") + request(R"("cmd":"ping")");
  const auto result = run_asr({.input = input});
  EXPECT_TRUE(result.exited_zero());
  const std::vector<std::string> expected = {
      PING_REPLY,
      PING_REPLY,
      R"j({"erro":"comando desconhecido: Some(\"PING\")","ok":false})j",
      R"j({"erro":"comando desconhecido: Some(\"Ping\")","ok":false})j",
      R"j({"erro":"comando desconhecido: Some(\"Transcrever\")","ok":false})j",
      R"j({"erro":"comando desconhecido: Some(\"ping \")","ok":false})j",
      R"({"erro":"comando desconhecido: None","ok":false})",
      R"({"erro":"comando desconhecido: None","ok":false})",
      R"({"erro":"modelo não carregado","ok":false})",
      R"({"erro":"sem modelo","ok":false})",
      R"({"erro":"sem modelo","ok":false})",
  };
  EXPECT_EQ(result.lines(), expected);
  EXPECT_EQ(result.err, "");
}

TEST(CommandLoop, EndsOfTheRun) {
  {  // empty input: nothing written
    const auto result = run_asr({});
    EXPECT_TRUE(result.exited_zero());
    EXPECT_EQ(result.out, "");
  }
  {  // a last line without its line feed is still answered
    const auto result = run_asr({.input = R"({"cmd":"ping"})"});
    EXPECT_TRUE(result.exited_zero());
    EXPECT_EQ(result.out, std::string(PING_REPLY) + "\n");
  }
  {  // an unreadable request is answered, and nothing after it is read
    const auto result = run_asr({.input = "{\"cmd\":\"p\xFF\"}\n" + request(R"("cmd":"ping")")});
    EXPECT_TRUE(result.exited_zero());
    EXPECT_EQ(result.out, "{\"erro\":\"stream did not contain valid UTF-8\",\"ok\":false}\n");
  }
  {  // "abortar": no reply, abnormal end, later requests unread
    const auto result = run_asr(
        {.input = request(R"("cmd":"ping")") + request(R"("cmd":"abortar")") + request(R"("cmd":"ping")")});
    EXPECT_TRUE(result.killed_by(SIGABRT)) << result.wait_status;
    EXPECT_EQ(result.out, std::string(PING_REPLY) + "\n");
  }
  {  // the host closed standard output: the failed write ends the run with 0
    const auto result = run_asr(
        {.input = request(R"("cmd":"ping")") + request(R"("cmd":"ping")"), .close_stdout_early = true});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
  }
}

TEST(Carregar, FailedLoadsNameTheStepAndTouchNothingBesideTheModel) {
  ScratchDir dir;
  // The long names are too long for the file system (ENAMETOOLONG).
  const std::string input = carregar(dir.path() / "absent.bin") + carregar(dir.path()) +
                            request(R"("cmd":"carregar","modelo":"abc\u0000d.bin")") +
                            carregar(std::string(956, 'a')) + carregar(std::string(957, 'a')) +
                            carregar(std::string(4000, 'a')) + request(R"("cmd":"ping")");
  const auto result = run_asr({.input = input, .cwd = dir.path()});
  EXPECT_TRUE(result.exited_zero());
  const char* const no_context =
      R"({"erro":"ASR indisponível: carregar modelo: Failed to create a new whisper context.","ok":false})";
  const std::vector<std::string> expected = {
      no_context,
      no_context,
      R"({"erro":"ASR indisponível: carregar modelo: A null byte was detected in a user-provided string. Index: 3","ok":false})",
      no_context,
      no_context,
      no_context,
      PING_REPLY,
  };
  EXPECT_EQ(result.lines(), expected);
  EXPECT_FALSE(fs::exists(dir.path() / "vad"));
  EXPECT_EQ(result.err, "");
}

// Payload sizes, the language kept by each load, and failed loads that keep
// the model in place.
TEST(Transcrever, PayloadsLanguagesAndModelReplacement) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const std::string input =
      carregar(model, R"(,"idioma":"pt")") + transcrever("\xFF\x7F\x01") +  // 3 bytes: one sample
      transcrever("\x01") + transcrever("") + transcrever(testing::silence_pcm(0.05)) +
      carregar(model, R"(,"idioma":7)") + transcrever(testing::silence_pcm(0.05)) +
      carregar(model, R"(,"idioma":"")") + carregar(dir.path() / "absent.bin", R"(,"idioma":"en")") +
      request(R"("cmd":"carregar","idioma":"en")") + transcrever(testing::silence_pcm(0.05)) +
      carregar(model, R"(,"idioma":"p\u0000t")") + transcrever(testing::silence_pcm(0.05)) +
      request(R"("cmd":"ping")");
  const auto result = run_asr({.input = input});
  EXPECT_TRUE(result.exited_zero());
  const std::vector<std::string> expected = {
      LOADED_ON_CPU,
      R"({"idioma":"pt","ok":true,"texto":""})",
      R"({"erro":"falha de transcrição: full: Input sample buffer was empty.","ok":false})",
      R"({"erro":"falha de transcrição: full: Input sample buffer was empty.","ok":false})",
      R"({"idioma":"pt","ok":true,"texto":""})",
      LOADED_ON_CPU,
      R"({"idioma":null,"ok":true,"texto":""})",
      LOADED_ON_CPU,
      R"({"erro":"ASR indisponível: carregar modelo: Failed to create a new whisper context.","ok":false})",
      R"({"erro":"sem modelo","ok":false})",
      R"({"idioma":"","ok":true,"texto":""})",
      LOADED_ON_CPU,
      R"({"erro":"falha de transcrição: full: A null byte was detected in a user-provided string. Index: 1","ok":false})",
      PING_REPLY,
  };
  EXPECT_EQ(result.lines(), expected);
  EXPECT_EQ(result.err, "");
}

// A language of any length reaches the run; one too long for whisper.cpp's
// log line (it crashed on one) runs as any unknown language does.
TEST(Transcrever, LanguageTooLongForWhisperLog) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const std::string long_language(1100, 'x');
  const std::string second = testing::silence_pcm(1.0);
  const std::string input = carregar(model, R"(,"idioma":"xx")") + transcrever(second) +
                            carregar(model, R"(,"idioma":")" + long_language + "\"") +
                            transcrever(second) + request(R"("cmd":"ping")");
  const auto result = run_asr({.input = input});
  EXPECT_TRUE(result.exited_zero()) << result.wait_status;
  const auto lines = result.lines();
  ASSERT_EQ(lines.size(), 5u) << result.out;
  const std::string short_head = R"({"idioma":"xx","ok":true,"texto":)";
  const std::string long_head = R"({"idioma":")" + long_language + R"(","ok":true,"texto":)";
  ASSERT_TRUE(lines[1].starts_with(short_head)) << lines[1];
  ASSERT_TRUE(lines[3].starts_with(long_head)) << lines[3];
  EXPECT_EQ(lines[3].substr(long_head.size()), lines[1].substr(short_head.size()));
  EXPECT_EQ(lines[4], PING_REPLY);
}

// The measure decides the filter: the looping model says "olá olá …" on any
// audio; on speech the collapsed "olá" comes back, on silence the filter
// empties it, and without a voice-activity model nothing is filtered.
TEST(Transcrever, VoiceActivityMeasureGatesTheHallucinationFilter) {
  const std::string speech = testing::spoken_sentence_pcm();
  ASSERT_FALSE(speech.empty());
  const std::string two_seconds = testing::silence_pcm(2.0);
  const std::string olá = R"({"idioma":"pt","ok":true,"texto":"olá"})";
  const std::string empty = R"({"idioma":"pt","ok":true,"texto":""})";
  // Speech twice, then silence.
  const auto input = [&](const fs::path& model) {
    return carregar(model, R"(,"idioma":"pt")") + transcrever(speech) + transcrever(speech) +
           transcrever(two_seconds);
  };
  struct Case {
    const char* what;
    bool vad_blocked;  // a regular file named "vad" beside the model: no voice-activity model
    std::string silence_reply;
    std::string err;
  };
  const Case cases[] = {
      {"voice-activity model installed", false, empty, ""},
      {"no voice-activity model", true, olá, NO_VAD_LINE_FILE_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path model = testing::write_repeating_model(dir.path());
    if (c.vad_blocked) testing::write_file(dir.path() / "vad", "x");
    const auto result = run_asr({.input = input(model)});
    EXPECT_TRUE(result.exited_zero());
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0], LOADED_ON_CPU);
    EXPECT_EQ(lines[1], lines[2]);  // the first run after a load is no different
    EXPECT_EQ(lines[2], olá);
    EXPECT_EQ(lines[3], c.silence_reply);
    EXPECT_EQ(result.err, c.err);
    if (!c.vad_blocked) {
      EXPECT_EQ(installed_vad(dir.path()), embedded_vad());
    }
  }
}

TEST(VadInstallation, FilesBesideTheModelAcrossRuns) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const fs::path vad_file = dir.path() / "vad" / "silero-v5.1.2.bin";
  {  // a bare file name: "vad" under the working directory; twice in one run
    const auto result = run_asr({.input = carregar("model.bin") + carregar("model.bin"), .cwd = dir.path()});
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED_ON_CPU, LOADED_ON_CPU}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(installed_vad(dir.path()), embedded_vad());
  }
  struct stat before {};
  ASSERT_EQ(::stat(vad_file.c_str(), &before), 0);
  {  // an equal copy is neither replaced nor rewritten
    const auto result = run_asr({.input = carregar(model)});
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED_ON_CPU}));
    struct stat after {};
    ASSERT_EQ(::stat(vad_file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
  {  // one changed byte: replaced by the built-in copy
    std::string changed = embedded_vad();
    changed[500000] ^= 0x40;
    testing::write_file(vad_file, changed);
    const auto result = run_asr({.input = carregar(model)});
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED_ON_CPU}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(installed_vad(dir.path()), embedded_vad());
  }
}

long read_proc_number(const char* file, long otherwise) {
  const std::string text = testing::read_file(file);
  return text.empty() ? otherwise : std::stol(text);
}

// ombrit-asr may run as root on a model in a directory that others can write.
// Links planted at the temporary names that process ids would give, for every
// id the program may get next, and at the file's name itself leave the files
// they point to as they were.
TEST(VadInstallation, PlantedLinksRedirectNoWrite) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  fs::create_directories(dir.path() / "vad");
  fs::create_directories(dir.path() / "elsewhere");
  const fs::path via_temporary = dir.path() / "elsewhere" / "passwd";
  const fs::path via_file = dir.path() / "elsewhere" / "shadow";
  for (const fs::path& victim : {via_temporary, via_file}) {
    testing::write_file(victim, "precious\n");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  }
  const long last_pid = read_proc_number("/proc/sys/kernel/ns_last_pid", ::getpid());
  const long pid_max = read_proc_number("/proc/sys/kernel/pid_max", 32768);
  for (long i = 1; i <= 5000; ++i) {
    const long pid = (last_pid + i) % pid_max;
    if (pid < 2) continue;
    fs::create_symlink(via_temporary, dir.path() / "vad" / (".silero-" + std::to_string(pid) + ".tmp"));
  }
  const fs::path vad_file = dir.path() / "vad" / "silero-v5.1.2.bin";
  fs::create_symlink(via_file, vad_file);

  const auto result = run_asr({.input = carregar(model) + carregar(model)});
  EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED_ON_CPU, LOADED_ON_CPU}));
  EXPECT_EQ(result.err, "");
  for (const fs::path& victim : {via_temporary, via_file}) {
    EXPECT_EQ(testing::read_file(victim), "precious\n") << victim;
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << victim;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(vad_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(installed_vad(dir.path()) == embedded_vad()) << "not the built-in bytes";
}

// A FIFO at the file's name is replaced without waiting for a writer; a
// directory there cannot be replaced: the load goes on without voice activity
// and no temporary file stays behind.
TEST(VadInstallation, NonRegularFileAtTheName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string err;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, ""},
      {"directory", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       "[vad] não gravei o modelo do VAD (Is a directory (os error 21)) — transcrição sem VAD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path model = testing::write_random_model(dir.path());
    fs::create_directories(dir.path() / "vad");
    const fs::path vad_file = dir.path() / "vad" / "silero-v5.1.2.bin";
    c.plant(vad_file);
    const auto result = run_asr(
        {.input = carregar(model) + request(R"("cmd":"ping")"), .timeout = std::chrono::seconds(120)});
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(), (std::vector<std::string>{LOADED_ON_CPU, PING_REPLY}));
    EXPECT_EQ(result.err, c.err);
    if (c.err.empty()) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(vad_file)));  // reading a FIFO would block
      EXPECT_TRUE(installed_vad(dir.path()) == embedded_vad()) << "not the built-in bytes";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "vad"), fs::directory_iterator()), 1);
  }
}

// A directory under `base` in which "model.bin" has a path of `model_path_bytes` bytes.
fs::path directory_for_model_path(const fs::path& base, std::size_t model_path_bytes) {
  fs::path deep = base;
  const std::size_t dir_bytes = model_path_bytes - std::string("/model.bin").size();
  while (deep.string().size() < dir_bytes) {
    const std::size_t left = dir_bytes - deep.string().size() - 1;  // one for the separator
    deep /= std::string(left > 201 ? 200 : left, 'd');  // never leaves an empty last name
  }
  fs::create_directories(deep);
  return deep;
}

// Run as an unprivileged user (the tests run as root, for whom every
// directory is writable): a model directory it cannot write gets no
// voice-activity model, and the load still succeeds.
TEST(VadInstallation, UnwritableModelDirectoryLoadsWithoutVad) {
  ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  const fs::path binary = testing::copy_into(dir.path(), OMBRIT_ASR_BINARY);
  const fs::path model = testing::write_repeating_model(dir.path());
  const std::string silence = testing::silence_pcm(2.0);
  const auto result = run_asr({.input = carregar(model) + transcrever(silence) + transcrever(silence),
                               .uid = 65534,
                               .binary = binary});
  EXPECT_TRUE(result.exited_zero()) << result.err;
  const auto lines = result.lines();
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[0], LOADED_ON_CPU);
  EXPECT_EQ(lines[1], lines[2]);  // the first run after a load is no different
  EXPECT_EQ(lines[2], R"({"idioma":null,"ok":true,"texto":"olá"})");  // silence, yet not filtered
  EXPECT_EQ(result.err,
            "[vad] não gravei o modelo do VAD (Permission denied (os error 13)) — transcrição sem VAD\n");
  EXPECT_FALSE(fs::exists(dir.path() / "vad"));
}

// "backend" is what whisper.cpp announced for the recognition state: lavapipe
// as ggml's Vulkan0 when ggml may use CPU-type Vulkan devices, otherwise none.
TEST(Carregar, ReportsTheBackEndWhisperChose) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const std::string input = carregar(model) + transcrever(testing::silence_pcm(0.05));
  const std::string transcribed = R"({"idioma":null,"ok":true,"texto":""})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    const char* reply;
  };
  const Case cases[] = {
      {"lavapipe visible", {{"OMBRIT_DISABLE_GPU", std::nullopt}, {"GGML_VK_VISIBLE_DEVICES", "0"}},
       R"({"backend":"Vulkan0","ok":true})"},
      {"no GPU-type device", {{"OMBRIT_DISABLE_GPU", std::nullopt}}, LOADED_ON_CPU},
      {"GPU disabled", {{"OMBRIT_DISABLE_GPU", ""}, {"GGML_VK_VISIBLE_DEVICES", "0"}}, LOADED_ON_CPU},
  };
  for (const Case& c : cases) {
    // All processors: lavapipe compiles whisper's shaders on the CPU at load.
    const auto result = run_asr({.input = input, .env = c.env, .processors = 0});
    EXPECT_TRUE(result.exited_zero()) << c.name;
    EXPECT_EQ(result.lines(), (std::vector<std::string>{c.reply, transcribed})) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

// No path reaches whisper.cpp (it gets the speech model's checked bytes and
// the built-in voice-activity model), so any path the system can open loads,
// with voice activity.
TEST(Carregar, ModelAtALongPathLoadsAndTranscribes) {
  for (const std::size_t model_path_bytes : {std::size_t{1100}, std::size_t{4000}}) {
    SCOPED_TRACE(model_path_bytes);
    ScratchDir dir;
    const fs::path model = testing::write_random_model(directory_for_model_path(dir.path(), model_path_bytes));
    ASSERT_EQ(model.string().size(), model_path_bytes);
    const auto result = run_asr({.input = carregar(model) + transcrever(testing::silence_pcm(0.05))});
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(),
              (std::vector<std::string>{LOADED_ON_CPU, R"({"idioma":null,"ok":true,"texto":""})"}));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_regular_file(model.parent_path() / "vad" / "silero-v5.1.2.bin"));
  }
}

// An address-space limit of 2 GiB (a load takes about 120 MB), so that a file
// that makes whisper.cpp run away with memory fails the test at once rather
// than the machine. None under the sanitizers, which reserve more than that.
std::vector<ombrit::testing::ResourceLimit> address_space_limit() {
#ifdef OMBRIT_SANITIZED
  return {};
#else
  return {{RLIMIT_AS, rlim_t{2} << 30}};
#endif
}

// Every damaged copy is refused by the model file check, memory stays small,
// and the model loaded before keeps transcribing after each refusal; the
// copies the check passes (bytes after the last tensor) load and transcribe.
// In the sanitized build a refusal that leaked what whisper.cpp allocated
// fails the test too.
TEST(Carregar, DamagedModelFilesAreRefusedAndTheLoadedModelStays) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const std::vector<testing::DamagedModel> damaged = testing::damaged_models(testing::read_file(model));
  const std::string silence = testing::silence_pcm(0.05);
  const std::string transcribed = R"({"idioma":null,"ok":true,"texto":""})";
  std::string input = carregar(model);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const fs::path file = dir.path() / ("damaged-" + std::to_string(i) + ".bin");
    testing::write_file(file, damaged[i].bytes);
    input += carregar(file) + transcrever(silence);
  }
  const auto result =
      run_asr({.input = input, .limits = address_space_limit(), .timeout = std::chrono::minutes(5)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited_zero()) << result.wait_status;
  const auto lines = result.lines();
  ASSERT_EQ(lines.size(), 1 + 2 * damaged.size()) << result.out;
  EXPECT_EQ(lines[0], LOADED_ON_CPU);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i].what);
    EXPECT_EQ(lines[1 + 2 * i], damaged[i].fault ? NO_CONTEXT : LOADED_ON_CPU);
    EXPECT_EQ(lines[2 + 2 * i], transcribed);
  }
  EXPECT_EQ(result.err, "");
  // The largest resident set of this test's children (the program only);
  // the sanitizers' shadow memory and quarantine roughly double it.
#ifdef OMBRIT_SANITIZED
  constexpr long kMaxResidentKiB = 2048L * 1024L;
#else
  constexpr long kMaxResidentKiB = 512L * 1024L;
#endif
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, kMaxResidentKiB) << "KiB";
}

// Whole, self-consistent models of layouts that whisper.cpp loads but cannot
// run, or runs only with gigabytes: each is refused at load with the load
// failure text, or loads and transcribes; none ends the process or runs away
// with memory, and the program answers on after each.
TEST(Carregar, LayoutsTranscribeOrAreRefusedAtLoad) {
  using test_models::WhisperFtype;
  using test_models::WhisperModelOptions;
  struct Case {
    const char* what;
    WhisperModelOptions options;
    const char* load_reply;  // then a transcription when it loaded
  };
  std::vector<std::string> byte_tokens_without_blank;
  for (int b = 0; b < 256; ++b) {
    if (b != ' ') byte_tokens_without_blank.emplace_back(1, static_cast<char>(b));
  }
  const Case cases[] = {
      // ggml's CPU back end cannot compute the convolution from f32 weights.
      {"all-f32 weights", {.ftype = WhisperFtype::all_f32}, NO_CONTEXT},
      {"a vocabulary without the token \" \"", {.vocabulary = byte_tokens_without_blank}, NO_CONTEXT},
      {"an empty vocabulary", {.vocabulary = std::vector<std::string>{}}, NO_CONTEXT},
      {"a vocabulary of the one token \" \"", {.vocabulary = std::vector<std::string>{" "}}, LOADED_ON_CPU},
      {"n_vocab x n_text_ctx beyond an int (n_text_ctx 50,000)", {.n_text_ctx = 50000}, NO_CONTEXT},
      {"n_audio_ctx 4000 with 64 heads", {.size = {64, 64, 1}, .n_audio_ctx = 4000}, NO_CONTEXT},
      {"n_text_ctx 8192", {.n_text_ctx = 8192}, NO_CONTEXT},
      {"n_mels 20,000", {.n_mels = 20000}, NO_CONTEXT},
      {"no decoder layers", {.n_text_layer = 0}, NO_CONTEXT},
      // whisper.cpp's graphs hold 4096 nodes: about 90 encoder or 56 decoder layers overflow them.
      {"65 encoder layers", {.n_audio_layer = 65}, NO_CONTEXT},
      {"49 decoder layers", {.n_text_layer = 49}, NO_CONTEXT},
      {"no encoder layers", {.n_audio_layer = 0}, LOADED_ON_CPU},
      {"two decoder layers, four heads", {.n_text_head = 4, .n_text_layer = 2}, LOADED_ON_CPU},
      {"n_mels 128 and n_vocab 51866, as large-v3", {.n_vocab = 51866, .n_mels = 128}, LOADED_ON_CPU},
      {"3 bytes after the last tensor", {.trailing_bytes = "end"}, LOADED_ON_CPU},
  };
  ScratchDir dir;
  const fs::path first = testing::write_random_model(dir.path(), "first.bin");
  const std::string silence = testing::silence_pcm(1.0);
  const std::string ping = request(R"("cmd":"ping")");
  std::string input = carregar(first);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path file = dir.path() / ("layout-" + std::to_string(i) + ".bin");
    test_models::write_whisper_model(file, cases[i].options);
    input += carregar(file) + transcrever(silence) + ping;
  }
  const auto result =
      run_asr({.input = input, .limits = address_space_limit(), .timeout = std::chrono::minutes(5)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited_zero()) << result.wait_status << "\n" << result.err;
  const auto lines = result.lines();
  ASSERT_EQ(lines.size(), 1 + 3 * std::size(cases)) << result.out;
  EXPECT_EQ(lines[0], LOADED_ON_CPU);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(lines[1 + 3 * i], cases[i].load_reply);
    // The transcription runs on the new model, or on the one kept.
    EXPECT_TRUE(lines[2 + 3 * i].starts_with(R"({"idioma":null,"ok":true,"texto":)")) << lines[2 + 3 * i];
    EXPECT_EQ(lines[3 + 3 * i], PING_REPLY);
  }
  EXPECT_EQ(result.err, "");
}

// A consistent model whose weights the process cannot get (a sparse file of
// 4.6 GB under an address-space limit of 3 GiB) is refused before whisper.cpp
// allocates them; whisper.cpp would go on without a buffer and abort.
TEST(Carregar, WeightsBeyondTheAddressSpaceLimitAreRefused) {
#ifdef OMBRIT_SANITIZED
  GTEST_SKIP() << "the sanitizers need an unlimited address space";
#endif
  ScratchDir dir;
  const fs::path small = testing::write_random_model(dir.path(), "small.bin");
  const fs::path sparse = dir.path() / "sparse.bin";
  test_models::write_whisper_model(sparse, {.size = {4096, 1, 4}, .weight_holes = true});
  ASSERT_GT(fs::file_size(sparse), 4'000'000'000u);
  const auto result = run_asr({.input = carregar(sparse) + carregar(small) + request(R"("cmd":"ping")"),
                               .limits = {{RLIMIT_AS, rlim_t{3} << 30}},
                               .timeout = std::chrono::minutes(2)});
  EXPECT_TRUE(result.exited_zero()) << result.wait_status << "\n" << result.err;
  EXPECT_EQ(result.lines(), (std::vector<std::string>{NO_CONTEXT, LOADED_ON_CPU, PING_REPLY}));
  EXPECT_EQ(result.err, "");
}

// All-f32 weights run where whisper.cpp puts them on a Vulkan device, which
// computes the convolution from them: lavapipe, when ggml may use it. (Under
// the sanitizers lavapipe's memory grows by gigabytes a second during a run of
// speech, f16 weights alike; there a random model transcribes a moment of
// silence, which still takes the encoder through the convolution.)
TEST(Carregar, AllF32ModelRunsOnVulkan) {
  ScratchDir dir;
  const fs::path model = dir.path() / "f32.bin";
#ifdef OMBRIT_SANITIZED
  test_models::write_whisper_model(model, {.ftype = test_models::WhisperFtype::all_f32});
  const std::string audio = testing::silence_pcm(0.05);
  const char* const transcribed = R"({"idioma":null,"ok":true,"texto":""})";
#else
  test_models::write_whisper_model(model, {.ftype = test_models::WhisperFtype::all_f32, .repeating_word = " olá"});
  const std::string audio = testing::spoken_sentence_pcm();
  const char* const transcribed = R"({"idioma":null,"ok":true,"texto":"olá"})";
#endif
  ASSERT_FALSE(audio.empty());
  // All processors: lavapipe compiles whisper's shaders on the CPU at load.
  const auto result = run_asr({.input = carregar(model) + transcrever(audio),
                               .env = {{"OMBRIT_DISABLE_GPU", std::nullopt}, {"GGML_VK_VISIBLE_DEVICES", "0"}},
                               .timeout = std::chrono::minutes(5),
                               .processors = 0});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited_zero()) << result.wait_status << "\n" << result.err;
  EXPECT_EQ(result.lines(), (std::vector<std::string>{R"({"backend":"Vulkan0","ok":true})", transcribed}));
  EXPECT_EQ(result.err, "");
}

// Paths that are not regular files are refused without being read: a FIFO
// without a writer does not block the load, and the program's own standard
// input loses no byte. A link to a model is followed.
TEST(Carregar, PathsThatAreNotRegularFilesAreRefused) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const fs::path fifo = dir.path() / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(model, dir.path() / "link.bin");
  const std::string input = carregar(fifo) + carregar("/dev/stdin") + carregar("/proc/self/fd/0") +
                            carregar("/dev/null") + carregar(dir.path()) + carregar(dir.path() / "absent.bin") +
                            request(R"("cmd":"ping")") + carregar(dir.path() / "link.bin") +
                            transcrever(testing::silence_pcm(0.05));
  const auto result = run_asr({.input = input, .timeout = std::chrono::minutes(2)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited_zero()) << result.wait_status;
  const std::vector<std::string> expected = {
      NO_CONTEXT, NO_CONTEXT, NO_CONTEXT, NO_CONTEXT, NO_CONTEXT, NO_CONTEXT, PING_REPLY, LOADED_ON_CPU,
      R"({"idioma":null,"ok":true,"texto":""})",
  };
  EXPECT_EQ(result.lines(), expected);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace ombrit::asr
