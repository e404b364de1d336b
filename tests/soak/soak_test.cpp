// Long scripted sessions of both programs over pipes, with the generated models: every kind of
// request each program answers, many times over, with every reply checked against the one it must
// be. The resident memory of the program is read after request 100 and after a later request (10,000
// for the full soak) and may not have grown by more than 2 MiB in between.
//
// A session: the requests that need no model; a load; rounds of every kind of request (each round
// also replaces the model and fails a load); one more replacement and a failed load after the
// rounds; the end ("sair", or an unreadable request, which is answered and ends the run too). The
// program must then exit with status 0, which under LeakSanitizer also means it reported no leak.
//
// Flags (after the GoogleTest ones):
//   --requests=N   read the memory after request N (at least 200, any number under a wrapper), or a
//                  little later: at the same point of the rounds as request 100
//   --report-every=K   also read (and print) it every K requests in between (default 1000)
//   -- CMD...      run the program under CMD (e.g. valgrind ...); the memory is then not checked
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "asr_process.h"
#include "child_process.h"
#include "ombrit/test_models/scripted_gguf.h"

namespace ombrit::soak {
namespace {

namespace fs = std::filesystem;
using asr::testing::json_string;
using asr::testing::request;
using asr::testing::ScratchDir;

#if defined(OMBRIT_SANITIZED) || defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine, so resident memory grows without a leak.
constexpr bool kMemoryBoundApplies = false;
#else
constexpr bool kMemoryBoundApplies = true;
#endif

constexpr std::size_t kFirstReading = 100;
constexpr long kAllowedGrowthKib = 2 * 1024;

// Set from the command line in main().
std::size_t g_requests = 2000;
// Between the two readings that the bound compares, the memory is also read every this many
// requests, for the report only: a leak grows steadily, a warm-up levels off.
std::size_t g_report_every = 1000;
std::vector<std::string> g_wrapper;

// ---- the session -------------------------------------------------------------------------

struct Step {
  std::string input;
  std::optional<std::string> reply;  // the whole reply line; none for "sair"
};

class Session {
 public:
  // The request after which the memory is read the second time: at the same point of the rounds'
  // rotation as request kFirstReading, so that both readings see the same kind of model loaded
  // in the same state (a loaded recognizer holds buffers of its first transcription until it is
  // replaced).
  std::size_t second_reading = 0;

  void add(std::string input, std::optional<std::string> reply) {
    steps_.push_back({std::move(input), std::move(reply)});
  }
  [[nodiscard]] std::size_t replies() const {
    std::size_t n = 0;
    for (const Step& s : steps_) n += s.reply.has_value();
    return n;
  }
  [[nodiscard]] const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

struct Memory {
  long rss_kib = -1;   // VmRSS
  long anon_kib = -1;  // RssAnon: the heap and other private memory
  long file_kib = -1;  // RssFile: mapped files (the program, libraries, a mapped model)
};

// The resident set of the caller's one running child, from /proc.
Memory child_memory() {
  Memory m;
  std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  pid_t pid = 0;
  if (!(children >> pid)) {
    ADD_FAILURE() << "no running child to measure";
    return m;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::sscanf(line.c_str(), "VmRSS: %ld kB", &m.rss_kib);
    std::sscanf(line.c_str(), "RssAnon: %ld kB", &m.anon_kib);
    std::sscanf(line.c_str(), "RssFile: %ld kB", &m.file_kib);
  }
  if (m.rss_kib < 0) ADD_FAILURE() << "no VmRSS for process " << pid;
  return m;
}

struct Reading {
  std::size_t after = 0;  // requests answered
  Memory memory;
};

struct SessionResult {
  ombrit::testing::ChildResult child;
  std::vector<Reading> readings;
  double seconds = 0;
  // The readings after request kFirstReading and after request `n`, when both were taken.
  [[nodiscard]] std::optional<std::pair<long, long>> bound_readings(std::size_t n) const {
    std::optional<long> first, last;
    for (const Reading& r : readings) {
      if (r.after == kFirstReading) first = r.memory.rss_kib;
      if (r.after == n) last = r.memory.rss_kib;
    }
    if (!first || !last) return std::nullopt;
    return std::pair{*first, *last};
  }
};

// Runs `session` against `program`; the memory is read once `kFirstReading` replies and once
// `session.second_reading` replies have arrived (the program then waits for its next request).
SessionResult run_session(const std::string& program, const Session& session) {
  const std::size_t second_reading = session.second_reading;
  std::vector<std::string> argv = g_wrapper;
  argv.push_back(program);
  ombrit::testing::ChildOptions options;
  // The CPU path, whatever the machine holds. A fixed
  // mmap threshold keeps glibc from raising it after the first large free: every translation
  // makes and frees a llama.cpp context whose large buffers would then come from the heap and
  // leave it fragmented (ombrit-mt's private memory was seen swinging between 18 and 38 MiB over a
  // few hundred requests, with no leak). With the threshold fixed, freed buffers go back at once.
  options.env = {{"OMBRIT_DISABLE_GPU", "1"}, {"GGML_VK_VISIBLE_DEVICES", std::nullopt},
                 {"MALLOC_MMAP_THRESHOLD_", "131072"}};
  options.processors = 2;

  SessionResult result;
  const bool measure = g_wrapper.empty();
  // The input up to each reading, and after the last one.
  std::vector<std::string> parts(1);
  std::vector<std::size_t> readings;
  std::size_t replies = 0;
  for (const Step& step : session.steps()) {
    parts.back() += step.input;
    if (!step.reply) continue;
    ++replies;
    if (measure && (replies == kFirstReading || replies == second_reading ||
                    (replies > kFirstReading && replies < second_reading && replies % g_report_every == 0))) {
      readings.push_back(replies);
      parts.emplace_back();
    }
  }
  for (std::size_t i = 0; i < readings.size(); ++i) {
    ombrit::testing::InputStage stage;
    stage.after_lines = readings[i];
    stage.before = [&result, after = readings[i]] { result.readings.push_back({after, child_memory()}); };
    stage.input = std::move(parts[i + 1]);
    options.stages.push_back(std::move(stage));
  }
  const auto start = std::chrono::steady_clock::now();
  result.child = ombrit::testing::run_child(argv, parts.front(), options);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Every reply against the script, then the end of the run.
void expect_replies(const Session& session, const SessionResult& result) {
  const std::vector<std::string> lines = ombrit::testing::split_lines(result.child.out);
  std::size_t i = 0;
  std::size_t mismatches = 0;
  for (const Step& step : session.steps()) {
    if (!step.reply) continue;
    if (i >= lines.size()) {
      ADD_FAILURE() << "the replies stop after " << lines.size() << " of " << session.replies();
      break;
    }
    if (lines[i] != *step.reply && ++mismatches <= 5) {
      ADD_FAILURE() << "reply " << i + 1 << ":\n  got:      " << lines[i] << "\n  expected: " << *step.reply;
    }
    ++i;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(lines.size(), session.replies());
  EXPECT_FALSE(result.child.timed_out);
  EXPECT_TRUE(result.child.exited()) << "signal " << result.child.term_signal;
  EXPECT_EQ(result.child.exit_code, 0) << "standard error (tail):\n"
                                       << result.child.err.substr(result.child.err.size() -
                                                                  std::min<std::size_t>(result.child.err.size(), 4000));
}

void report(const char* program, const Session& session, const SessionResult& result) {
  std::cout << program << ": " << session.replies() << " replies in " << result.seconds << " s";
  if (!result.readings.empty()) std::cout << "; after request: VmRSS = RssAnon + RssFile (+ shmem), kB";
  for (const Reading& r : result.readings) {
    std::cout << "\n  " << r.after << ": " << r.memory.rss_kib << " = " << r.memory.anon_kib << " + "
              << r.memory.file_kib;
  }
  std::cout << std::endl;
}

void expect_memory_bound(const SessionResult& result, std::size_t second) {
  if (!g_wrapper.empty()) {
    std::cout << "memory not checked: the program runs under " << g_wrapper.front() << std::endl;
    return;
  }
  if (!kMemoryBoundApplies) {
    std::cout << "memory not checked: AddressSanitizer build" << std::endl;
    return;
  }
  const auto readings = result.bound_readings(second);
  ASSERT_TRUE(readings.has_value());
  EXPECT_LE(readings->second - readings->first, kAllowedGrowthKib)
      << "VmRSS after request " << kFirstReading << ": " << readings->first << " kB, after request " << second
      << ": " << readings->second << " kB";
}

// Adds rounds of a rotation of `kRotation` until the session reaches its second reading: the
// first request from `requests` on that lies a whole number of rotations after kFirstReading.
constexpr std::size_t kRotation = 3;
void add_rounds(Session& session, std::size_t requests, const std::function<void(std::size_t)>& round) {
  const std::size_t before = session.replies();
  std::size_t r = 0;
  while (r < kRotation) round(r++);
  const std::size_t period = session.replies() - before;
  const std::size_t behind = requests > kFirstReading ? (requests - kFirstReading) % period : 0;
  session.second_reading = requests + (behind == 0 ? 0 : period - behind);
  while (session.replies() < session.second_reading) round(r++);
}

std::string error_reply(std::string_view erro) {
  return R"({"erro":)" + json_string(std::string(erro)) + R"(,"ok":false})";
}

const std::string kUnknownSome = error_reply(R"(comando desconhecido: Some("ping "))");
const std::string kUnknownNone = error_reply("comando desconhecido: None");
const std::string kNoModelField = error_reply("sem modelo");
const std::string kNotLoaded = error_reply("modelo não carregado");
// The end: a line that is not JSON is answered with the reader's text, and nothing after it is read.
const std::string kUnreadable = R"({"cmd":"ping")" "\n";
const std::string kUnreadableReply = error_reply("EOF while parsing an object at line 1 column 13");

// The requests every program answers the same way: names it does not know, headers without a
// command, a model field that is missing or not a string.
void add_common_errors(Session& s) {
  s.add(request(R"("cmd":"ping ")"), kUnknownSome);
  s.add(request(R"("cmd":5)"), kUnknownNone);
  s.add("[1,2]\n", kUnknownNone);
  s.add(request(R"("cmd":"carregar")"), kNoModelField);
  s.add(request(R"("cmd":"carregar","modelo":5)"), kNoModelField);
}

// Ends the session with "sair" or with an unreadable line; the request after it is never read.
void add_session_end(Session& s, bool end_unreadable) {
  if (end_unreadable) {
    s.add(kUnreadable, kUnreadableReply);
  } else {
    s.add(request(R"("cmd":"sair")"), std::nullopt);
  }
  s.add(request(R"("cmd":"ping")"), std::nullopt);  // never read
}

// ---- ombrit-mt -----------------------------------------------------------------------------

std::string mt_ok(std::string_view texto) { return R"({"ok":true,"texto":)" + json_string(std::string(texto)) + "}"; }

const std::string kMtLoaded = R"({"gpu":false,"ok":true})";
const std::string kMtPing = R"({"motor":"ombrit-mt","ok":true})";
const std::string kMtNotDownloaded = error_reply("tradutor indisponível: tradutor local nao baixado");
const std::string kMtNotAModel = error_reply("tradutor indisponível: carregar modelo local: null result from llama cpp");
const std::string kMtEmpty = error_reply("falha de tradução: modelo local devolveu vazio");
const std::string kMtPromptStart =
    "<start_of_turn>user\nTranslate the following text to English. "
    "Return only the translation, with no comments or quotes.\n\n";

std::string carregar(const fs::path& model, const std::string& more = {}) {
  return request(R"("cmd":"carregar","modelo":)" + json_string(model.string()) + more);
}

std::string traduzir(const std::string& texto, const std::string& more = {}) {
  return request(R"("cmd":"traduzir","de":"pt","para":"en","texto":)" + json_string(texto) + more);
}

struct MtModels {
  fs::path hello, morning, empty, not_a_model, missing;
};

MtModels write_mt_models(const fs::path& dir) {
  using test_models::GenerationScript;
  using test_models::ScriptPiece;
  MtModels m{dir / "hello.gguf", dir / "morning.gguf", dir / "empty.gguf", dir / "not_a_model.gguf",
             dir / "missing.gguf"};
  test_models::write_scripted_gguf(m.hello, GenerationScript{{ScriptPiece::word("Olá"), ScriptPiece::word(" mundo")}});
  test_models::write_scripted_gguf(m.morning,
                                   GenerationScript{{ScriptPiece::word("Good"), ScriptPiece::word(" morning")}});
  test_models::write_scripted_gguf(m.empty, GenerationScript{});
  std::ofstream(m.not_a_model) << "this is not a GGUF file\n";
  return m;
}

struct MtSession {
  Session session;
  std::size_t timing_lines = 0;  // translations that reach the clean-up write one each
};

MtSession mt_session(const MtModels& m, std::size_t requests, bool end_unreadable) {
  MtSession mt;
  Session& s = mt.session;
  // No model yet.
  s.add(request(R"("cmd":"ping")"), kMtPing);
  s.add(traduzir("bom dia"), kNotLoaded);
  s.add(carregar(m.missing), kMtNotDownloaded);
  add_common_errors(s);
  s.add(carregar(m.hello), kMtLoaded);

  // Each round replaces the model with the next of three (two that answer, one that answers
  // nothing) and then sends every kind of request.
  struct Loaded {
    const fs::path* model;
    std::string translation;
  };
  const Loaded rotation[] = {{&m.morning, mt_ok("Good morning")}, {&m.empty, kMtEmpty}, {&m.hello, mt_ok("Olá mundo")}};
  add_rounds(s, requests, [&](std::size_t r) {
    const Loaded& now = rotation[r % 3];
    s.add(carregar(*now.model), kMtLoaded);
    s.add(traduzir("bom dia"), now.translation);
    s.add(traduzir("bom dia", R"(,"contexto":["a",1,null,"b"],"origem":"x")"), now.translation);
    s.add(traduzir(std::string("ab\0cd", 5)),
          error_reply("falha de tradução: tokenizar: nul byte found in provided data at position: " +
                      std::to_string(kMtPromptStart.size() + 2)));
    mt.timing_lines += 2;
    s.add(request(R"("cmd":"ping")"), kMtPing);
    s.add(request(R"("cmd":"ping")", "payload"), kMtPing);
    s.add(request(R"("cmd":"dispositivos")"), R"({"dispositivos":[],"ok":true})");
    s.add(carregar(m.missing), kMtNotDownloaded);
    s.add(carregar(m.not_a_model), kMtNotAModel);
    add_common_errors(s);
  });
  // A last replacement and a failed load that keeps it.
  s.add(carregar(m.hello), kMtLoaded);
  s.add(carregar(m.not_a_model), kMtNotAModel);
  s.add(traduzir("bom dia"), mt_ok("Olá mundo"));
  ++mt.timing_lines;
  add_session_end(s, end_unreadable);
  return mt;
}

// Standard error holds the timing lines of the translations and nothing else.
void expect_mt_diagnostics(const std::string& err, std::size_t timing_lines) {
  static const std::regex kTiming("\\[mt-local\\] pt->en \u00B7 prompt=[0-9]+tok gen=[0-9]+tok \u00B7 [0-9]+ms");
  std::size_t timing = 0;
  std::size_t other = 0;
  for (const std::string& line : ombrit::testing::split_lines(err)) {
    if (std::regex_match(line, kTiming)) {
      ++timing;
    } else if (++other <= 5) {
      ADD_FAILURE() << "unexpected standard-error line: " << line;
    }
  }
  EXPECT_EQ(timing, timing_lines);
  EXPECT_EQ(other, 0u);
}

TEST(Soak, Mt) {
  ScratchDir dir;
  const MtModels models = write_mt_models(dir.path());
  for (const bool end_unreadable : {false, true}) {
    SCOPED_TRACE(end_unreadable ? "ends on an unreadable request" : "ends on sair");
    // The second run only shows the other end; a short one is enough.
    const std::size_t requests = end_unreadable ? std::min(g_requests, 2 * kFirstReading) : g_requests;
    const MtSession mt = mt_session(models, requests, end_unreadable);
    const SessionResult result = run_session(OMBRIT_MT_PROGRAM, mt.session);
    report("ombrit-mt", mt.session, result);
    expect_replies(mt.session, result);
    if (g_wrapper.empty()) expect_mt_diagnostics(result.child.err, mt.timing_lines);
    expect_memory_bound(result, mt.session.second_reading);
  }
}

// ---- ombrit-asr ----------------------------------------------------------------------------

const std::string kAsrLoaded = R"({"backend":null,"ok":true})";
const std::string kAsrPing = R"({"motor":"ombrit-asr","ok":true})";
const std::string kAsrNoContext =
    error_reply("ASR indisponível: carregar modelo: Failed to create a new whisper context.");
const std::string kAsrNulPath = error_reply(
    "ASR indisponível: carregar modelo: A null byte was detected in a user-provided string. Index: 3");
const std::string kAsrEmptyAudio = error_reply("falha de transcrição: full: Input sample buffer was empty.");
const std::string kAsrNulLanguage = error_reply(
    "falha de transcrição: full: A null byte was detected in a user-provided string. Index: 1");

std::string transcrever(const std::string& pcm) { return request(R"("cmd":"transcrever")", pcm); }

std::string asr_ok(const std::optional<std::string>& idioma, std::string_view texto) {
  return R"({"idioma":)" + (idioma ? json_string(*idioma) : std::string("null")) + R"(,"ok":true,"texto":)" +
         json_string(std::string(texto)) + "}";
}

// The two models decode "olá" over and over whatever the audio: speech gives the collapsed "olá",
// silence leaves the voice-activity model nothing, and the filter then empties the text.
Session asr_session(const fs::path& first, const fs::path& second, const std::string& speech, std::size_t requests,
                    bool end_unreadable) {
  const std::string silence = asr::testing::silence_pcm(1.0);
  const fs::path missing = first.parent_path() / "missing.bin";
  Session s;
  s.add(request(R"("cmd":"ping")"), kAsrPing);
  s.add(transcrever(speech), kNotLoaded);
  s.add(carregar(missing), kAsrNoContext);
  add_common_errors(s);
  s.add(carregar(first, R"(,"idioma":"pt")"), kAsrLoaded);

  // Each round replaces the model: with a language, without one, and with a language that
  // cannot reach whisper.cpp; then every kind of request.
  add_rounds(s, requests, [&](std::size_t r) {
    switch (r % 3) {
      case 0:
        s.add(carregar(second), kAsrLoaded);
        s.add(transcrever(speech), asr_ok(std::nullopt, "olá"));
        s.add(transcrever(silence), asr_ok(std::nullopt, ""));
        s.add(transcrever(""), kAsrEmptyAudio);
        break;
      case 1:
        s.add(carregar(first, R"(,"idioma":"p\u0000t")"), kAsrLoaded);
        s.add(transcrever(speech), kAsrNulLanguage);
        break;
      case 2:
        s.add(carregar(second, R"(,"idioma":"pt")"), kAsrLoaded);
        s.add(transcrever(speech), asr_ok("pt", "olá"));
        s.add(transcrever(silence), asr_ok("pt", ""));
        s.add(transcrever("\x01"), kAsrEmptyAudio);
        break;
    }
    s.add(request(R"("cmd":"ping")"), kAsrPing);
    s.add(request(R"("cmd":"ping")", "payload"), kAsrPing);
    s.add(carregar(missing), kAsrNoContext);
    s.add(request(R"("cmd":"carregar","modelo":"abc\u0000d.bin")"), kAsrNulPath);
    add_common_errors(s);
  });
  s.add(carregar(first, R"(,"idioma":"pt")"), kAsrLoaded);
  s.add(carregar(missing, R"(,"idioma":"en")"), kAsrNoContext);
  s.add(transcrever(speech), asr_ok("pt", "olá"));
  add_session_end(s, end_unreadable);
  return s;
}

TEST(Soak, Asr) {
  const std::string speech = asr::testing::spoken_sentence_pcm();
  ASSERT_FALSE(speech.empty());
  ScratchDir dir;
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  const fs::path first = asr::testing::write_repeating_model(dir.path() / "a");
  const fs::path second = asr::testing::write_repeating_model(dir.path() / "b");
  for (const bool end_unreadable : {false, true}) {
    SCOPED_TRACE(end_unreadable ? "ends on an unreadable request" : "ends on sair");
    const std::size_t requests = end_unreadable ? std::min(g_requests, 2 * kFirstReading) : g_requests;
    const Session session = asr_session(first, second, speech, requests, end_unreadable);
    const SessionResult result = run_session(OMBRIT_ASR_BINARY, session);
    report("ombrit-asr", session, result);
    expect_replies(session, result);
    if (g_wrapper.empty()) {
      EXPECT_EQ(result.child.err, "");
    }
    expect_memory_bound(result, session.second_reading);
  }
}

}  // namespace
}  // namespace ombrit::soak

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ombrit::soak::g_wrapper.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg.starts_with("--report-every=")) {
      ombrit::soak::g_report_every = std::max<std::size_t>(1, std::strtoull(argv[i] + 15, nullptr, 10));
      continue;
    }
    if (arg.starts_with("--requests=")) {
      ombrit::soak::g_requests = std::strtoull(argv[i] + 11, nullptr, 10);
      continue;
    }
    std::cerr << "unknown argument: " << arg << "\n";
    return 2;
  }
  if (ombrit::soak::g_wrapper.empty() && ombrit::soak::g_requests < 2 * ombrit::soak::kFirstReading) {
    std::cerr << "--requests must be at least " << 2 * ombrit::soak::kFirstReading << " (the memory is read after "
              << ombrit::soak::kFirstReading << ")\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
