// ombrit-mt end to end: the real program over pipes, with scripted GGUF models.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ombrit/sidecar/json_reader.h"
#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/json_writer.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "gguf_files.h"
#include "mt_requests.h"
#include "sidecar_process.h"

namespace ombrit::mt {
namespace {

namespace fs = std::filesystem;
using test_models::GenerationScript;
using test_models::ScriptEnd;
using test_models::ScriptPiece;
using testing::carregar;
using testing::error_reply;
using testing::line;
using testing::ok_text;
using testing::run_sidecar;
using testing::traduzir;
using testing::SidecarOptions;
using testing::SidecarRun;

const fs::path kProgram = OMBRIT_MT_PROGRAM;

// ---- requests and replies ----------------------------------------------------

const std::string kLoadedCpu = R"({"gpu":false,"ok":true})" "\n";
const std::string kPing = R"({"cmd":"ping"})" "\n";
const std::string kPingReply = R"({"motor":"ombrit-mt","ok":true})" "\n";
const std::string kDevices = R"({"cmd":"dispositivos"})" "\n";

// Without a Vulkan device given to ggml, and with the GPU probe off: the CPU path.
SidecarOptions cpu_options() {
  SidecarOptions options;
  options.env["OMBRIT_DISABLE_GPU"] = "";
  options.env["GGML_VK_VISIBLE_DEVICES"] = std::nullopt;
  return options;
}

// lavapipe as ggml device Vulkan0, GPU probe on.
SidecarOptions lavapipe_options() {
  SidecarOptions options;
  options.env["OMBRIT_DISABLE_GPU"] = std::nullopt;
  options.env["GGML_VK_VISIBLE_DEVICES"] = "0";
  return options;
}

// ---- standard error ------------------------------------------------------------

struct TimingLine {
  std::string de, para;
  int prompt = -1, generated = -1;
};

const std::regex kTimingLine(
    "\\[mt-local\\] (.*)->(.*) \u00B7 prompt=([0-9]+)tok gen=([0-9]+)tok \u00B7 [0-9]+ms");
const std::string kCapLine =
    "[mt-local]   \u26A0\uFE0F atingiu o teto de 128 tokens (não parou no EOG \u2014 possível "
    "eco/loop).";

std::optional<TimingLine> parse_timing_line(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, kTimingLine)) return std::nullopt;
  return TimingLine{m[1], m[2], std::stoi(m[3]), std::stoi(m[4])};
}

// Every line of `err` must be a timing line or the cap line; returns the timing lines.
std::vector<TimingLine> timing_lines(const SidecarRun& run) {
  std::vector<TimingLine> lines;
  for (const std::string& text : run.err_lines()) {
    if (text == kCapLine) continue;
    std::optional<TimingLine> timing = parse_timing_line(text);
    EXPECT_TRUE(timing.has_value()) << "unexpected standard-error line: " << text;
    if (timing) lines.push_back(*timing);
  }
  return lines;
}

void expect_clean_exit(const SidecarRun& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << "stderr: " << run.err;
}

// ---- models ----------------------------------------------------------------------

GenerationScript script(std::vector<ScriptPiece> pieces, ScriptEnd end = ScriptEnd::end_of_turn) {
  return GenerationScript{std::move(pieces), end, 0};
}

std::vector<ScriptPiece> concat(std::vector<std::vector<ScriptPiece>> parts) {
  std::vector<ScriptPiece> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class MtSidecarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/ombrit-mt-test-XXXXXX";
    dir_ = fs::path(::mkdtemp(dir_template));
    using P = ScriptPiece;
    write("plain", script({P::word("Olá"), P::word(" mundo")}));
    write("other", script({P::word("Good"), P::word(" morning")}));
    // Quotes, tabs, CR, vertical tab, NBSP, ideographic space, an <end_of_turn>
    // text made of two ordinary tokens, and quotes inside the answer.
    write("messy", script({P::byte('"'), P::word("\"Bom"), P::word("\t dia,"), P::byte('\r'),
                           P::byte('\v'), P::word("\u00A0\u3000\"mundo\""), P::word(" Oi<end_of_"),
                           P::word("turn>tchau"), P::word("\" ")}));
    // An emoji as four byte tokens, a control token that renders as nothing, and
    // an incomplete character at the end.
    write("split", script(concat({{P::word("Sorria ")},
                                  test_models::byte_pieces("\xF0\x9F\x98\x80"),
                                  {P::control("<ctrl_a>"), P::word(" fim"), P::byte(0xE2),
                                   P::byte(0x82)}})));
    write("eos", script({P::word("Tchau")}, ScriptEnd::end_of_sequence));
    write("empty", script({}));
    write("quotes_only", script({P::byte('"'), P::word(" \t"), P::word("\"")}));
    write("loop", GenerationScript{{P::word("eco"), P::word(" ")}, ScriptEnd::loop, 0});
    write("penalty_near", penalty_loop(32));
    write("penalty_far", penalty_loop(33));
    std::ofstream(dir_ / "not_a_model.gguf") << "this is not a GGUF file\n";
    fs::create_directory(dir_ / "a_directory");
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // " w0" .. " w{n-1}", looping back to " w0". Leaving the loop costs a repetition: the last word
  // may end the turn instead (logit 37), and so may " w0" (logit 40), against a scripted
  // successor of 50 that a penalty of p makes 50 / p while it is in the window: 1.3 turns
  // 50 into 38.46, between the two.
  static GenerationScript penalty_loop(std::size_t n) {
    using P = ScriptPiece;
    constexpr std::size_t end = P::RunnerUp::end_of_turn;
    GenerationScript s{{}, ScriptEnd::loop, 0};
    for (std::size_t i = 0; i < n; ++i) s.pieces.push_back(P::word(" w" + std::to_string(i)));
    s.pieces.front() = std::move(s.pieces.front()).with_runner_up(end, 40.0f);
    s.pieces.back() = std::move(s.pieces.back()).with_runner_up(end, 37.0f);
    return s;
  }

  static void write(const std::string& name, const GenerationScript& s) {
    test_models::write_scripted_gguf(model(name), s);
  }

  static std::string model(const std::string& name) { return (dir_ / (name + ".gguf")).string(); }

  static inline fs::path dir_;
};

// ---- the command loop ----------------------------------------------------------------

TEST_F(MtSidecarTest, CommandLoopAnswersWithoutAModel) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const std::string unknown = "comando desconhecido: ";
  const Case cases[] = {
      {"empty input", "", ""},
      {"ping", kPing, kPingReply},
      {"last line without newline", R"({"cmd":"ping"})", kPingReply},
      {"names are case-sensitive and whole",
       R"({"cmd":"PING"})" "\n" R"({"cmd":"Ping"})" "\n" R"({"cmd":"Traduzir"})" "\n"
       R"({"cmd":"ping "})" "\n",
       error_reply(unknown + "Some(\"PING\")") + error_reply(unknown + "Some(\"Ping\")") +
           error_reply(unknown + "Some(\"Traduzir\")") + error_reply(unknown + "Some(\"ping \")")},
      {"no string cmd",
       R"({"comando":"ping"})" "\n" R"({"cmd":5})" "\n" R"([1])" "\n" R"("ping")" "\n",
       error_reply(unknown + "None") + error_reply(unknown + "None") + error_reply(unknown + "None") +
           error_reply(unknown + "None")},
      {"carregar without a string modelo",
       R"({"cmd":"carregar"})" "\n" R"({"cmd":"carregar","modelo":5})" "\n",
       error_reply("sem modelo") + error_reply("sem modelo")},
      {"traduzir without a model", traduzir("Olá"), error_reply("modelo não carregado")},
      {"sair stops reading", kPing + R"({"cmd":"sair"})" "\n" + kPing, kPingReply},
      {"unreadable request ends the run", kPing + "\n" + kPing,
       kPingReply + error_reply("EOF while parsing a value at line 1 column 0")},
      {"payload is consumed", R"({"cmd":"ping","bytes":5})" "\n" "{\"cmd" + kPing,
       kPingReply + kPingReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SidecarRun run = run_sidecar(kProgram, c.input, cpu_options());
    expect_clean_exit(run);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(MtSidecarTest, AbortarEndsTheProcessAbnormallyWithoutAReply) {
  const SidecarRun run =
      run_sidecar(kProgram, carregar(model("plain")) + kPing + R"({"cmd":"abortar"})" "\n" + kPing,
                  cpu_options());
  EXPECT_EQ(run.out, kLoadedCpu + kPingReply);
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_FALSE(run.exit_code.has_value());
}

TEST_F(MtSidecarTest, ClosedReplyPipeEndsTheRunWithStatusZero) {
  SidecarOptions options = cpu_options();
  options.close_stdout = true;
  const SidecarRun run = run_sidecar(kProgram, kPing + kPing + kPing, options);
  expect_clean_exit(run);
  EXPECT_EQ(run.err, "");
}

// ---- translation -----------------------------------------------------------------------

struct AnswerCase {
  const char* model;
  std::string reply;
  int generated;
  bool capped = false;
};

TEST_F(MtSidecarTest, GeneratedAnswersAreDecodedAndCleaned) {
  std::string echo_64;
  for (int i = 0; i < 64; ++i) echo_64 += i == 0 ? "eco" : " eco";
  const AnswerCase cases[] = {
      {"plain", ok_text("Olá mundo"), 2},
      {"messy", ok_text("Bom dia, \"mundo\" Oi tchau"), 9},
      {"split", ok_text("Sorria \xF0\x9F\x98\x80 fim"), 9},
      {"eos", ok_text("Tchau"), 1},
      {"empty", error_reply("falha de tradução: modelo local devolveu vazio"), 0},
      {"quotes_only", error_reply("falha de tradução: modelo local devolveu vazio"), 3},
      {"loop", ok_text(echo_64), 128, true},
  };
  // Each model translates twice: the second request starts from the same fresh
  // state (context, penalty window, piece decoder) and gives the same answer.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string request = traduzir("Olá", "pt-BR", "en-US");
    const SidecarRun run = run_sidecar(kProgram, carregar(model(c.model)) + request + request, cpu_options());
    expect_clean_exit(run);
    EXPECT_EQ(run.out, kLoadedCpu + c.reply + c.reply);
    const std::vector<TimingLine> timing = timing_lines(run);
    ASSERT_EQ(timing.size(), 2u);
    for (const TimingLine& t : timing) {
      EXPECT_EQ(t.de, "pt-BR");
      EXPECT_EQ(t.para, "en-US");
      EXPECT_EQ(t.generated, c.generated);
    }
    const std::vector<std::string> err = run.err_lines();
    ASSERT_EQ(err.size(), c.capped ? 4u : 2u);
    if (c.capped) {
      EXPECT_EQ(err[1], kCapLine);
      EXPECT_EQ(err[3], kCapLine);
    }
  }
}

TEST_F(MtSidecarTest, RepetitionPenaltyIs13OverTheLast32SampledTokens) {
  auto words = [](std::initializer_list<std::pair<int, int>> runs) {
    std::string text;
    for (auto [from, to] : runs) {
      for (int i = from; i <= to; ++i) text += (text.empty() ? "w" : " w") + std::to_string(i);
    }
    return text;
  };
  const AnswerCase cases[] = {
      // " w0" comes back after 31 other tokens, inside the window: 38.46 still beats 37 and
      // " w0" is taken; then " w1", also 31 tokens back, loses to the end of turn's 40.
      {"penalty_near", ok_text(words({{0, 31}, {0, 0}})), 33},
      // " w0", then " w1", come back after 32 other tokens, out of the window: unpenalised,
      // nothing ends the loop before the cap.
      {"penalty_far", ok_text(words({{0, 32}, {0, 32}, {0, 32}, {0, 28}})), 128, true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string request = traduzir("Olá");
    const SidecarRun run = run_sidecar(kProgram, carregar(model(c.model)) + request + request, cpu_options());
    expect_clean_exit(run);
    EXPECT_EQ(run.out, kLoadedCpu + c.reply + c.reply);
    const std::vector<TimingLine> timing = timing_lines(run);
    ASSERT_EQ(timing.size(), 2u);
    for (const TimingLine& t : timing) EXPECT_EQ(t.generated, c.generated);
    EXPECT_EQ(run.err_lines().size(), c.capped ? 4u : 2u);
  }
}

TEST_F(MtSidecarTest, FieldsTheModelDoesNotSeeChangeNothing) {
  const std::string base = R"({"cmd":"traduzir","texto":"Olá")";
  const SidecarRun run = run_sidecar(
      kProgram,
      carregar(model("plain")) + base + R"(,"de":"pt","para":"en"})" "\n" +
          base + R"(,"de":"pt","para":"en","contexto":"nao e lista","origem":"chat"})" "\n" +
          base + R"(,"de":"pt","para":"en","contexto":[1,"a",null,"b"],"origem":7})" "\n" +
          base + "}\n" + R"({"cmd":"traduzir","de":5,"para":["en"]})" "\n",
      cpu_options());
  expect_clean_exit(run);
  const std::string answer = ok_text("Olá mundo");
  EXPECT_EQ(run.out, kLoadedCpu + answer + answer + answer + answer + answer);
  const std::vector<TimingLine> timing = timing_lines(run);
  ASSERT_EQ(timing.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(timing[i].de, "pt");
    EXPECT_EQ(timing[i].prompt, timing[0].prompt) << "request " << i;
  }
  EXPECT_EQ(timing[3].de, "");
  EXPECT_EQ(timing[3].para, "");
  EXPECT_TRUE(run.err_lines()[3].starts_with("[mt-local] -> \u00B7 prompt=")) << run.err_lines()[3];
  EXPECT_LT(timing[4].prompt, timing[3].prompt);  // no "texto": an empty text
}

TEST_F(MtSidecarTest, PromptsThatDoNotFitAreRefusedAndNulIsReported) {
  // A texto of k 'x' adds k byte tokens to the prompt; find the prompt's fixed part.
  const SidecarRun probe =
      run_sidecar(kProgram, carregar(model("loop")) + traduzir("") + traduzir(std::string(100, 'x')),
                  cpu_options());
  const std::vector<TimingLine> timing = timing_lines(probe);
  ASSERT_EQ(timing.size(), 2u);
  const int fixed = timing[0].prompt;
  ASSERT_EQ(timing[1].prompt, fixed + 100);

  const std::string prefix = "<start_of_turn>user\nTranslate the following text to English. "
                             "Return only the translation, with no comments or quotes.\n\n";
  const SidecarRun run = run_sidecar(
      kProgram,
      carregar(model("loop")) + traduzir(std::string(2049 - fixed, 'x')) +
          traduzir(std::string(2048 - fixed, 'x')) + traduzir(std::string(2000 - fixed, 'x')) +
          traduzir(std::string("ab\0cd", 5)) + traduzir("Olá"),
      cpu_options());
  expect_clean_exit(run);
  const std::vector<std::string> replies = run.reply_lines();
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[1] + "\n", error_reply("falha de tradução: prompt grande demais: 2049 tokens (máximo 2048)"));
  EXPECT_EQ(replies[2] + "\n", error_reply("falha de tradução: decode (gen): Decode Error 1: NoKvCacheSlot"));
  EXPECT_EQ(replies[3] + "\n", error_reply("falha de tradução: decode (gen): Decode Error 1: NoKvCacheSlot"));
  EXPECT_EQ(replies[4] + "\n",
            error_reply("falha de tradução: tokenizar: nul byte found in provided data at position: " +
                        std::to_string(prefix.size() + 2)));
  // Only the last request got as far as the clean-up.
  const std::vector<TimingLine> last = timing_lines(run);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].generated, 128);
}

TEST_F(MtSidecarTest, PromptsPastTheByteLimitAreRefusedUnread) {
  // The scripted vocabulary's longest token text is "<start_of_turn>", 15 bytes, so a prompt of
  // more than 2048 * 15 bytes certainly has more than 2048 tokens; one of exactly that many bytes
  // is still tokenized and counted (one byte token per 'x').
  constexpr std::size_t kLimit = 2048 * 15;
  const std::string prefix = "<start_of_turn>user\nTranslate the following text to English. Return "
                             "only the translation, with no comments or quotes.\n\n";
  const std::size_t fixed_bytes = prefix.size() + std::string("<end_of_turn>\n<start_of_turn>model\n").size();
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string many_emoji;
  for (std::size_t i = 0; i < (8u << 20) / emoji.size(); ++i) many_emoji += emoji;
  const std::string uncounted = error_reply("falha de tradução: prompt grande demais: mais de 2048 tokens (máximo 2048)");

  SidecarOptions options = cpu_options();
  options.timeout = std::chrono::seconds(120);  // before the limit, these prompts took hours
  const SidecarRun run = run_sidecar(
      kProgram,
      carregar(model("loop")) + traduzir("") + traduzir(std::string(kLimit - fixed_bytes + 1, 'x')) +
          traduzir(std::string(kLimit - fixed_bytes, 'x')) + traduzir(many_emoji) +
          traduzir(many_emoji + std::string("\0", 1)) + kPing + traduzir("Olá"),
      options);
  expect_clean_exit(run);
  const std::vector<std::string> replies = run.reply_lines();
  ASSERT_EQ(replies.size(), 8u);
  const std::vector<TimingLine> timing = timing_lines(run);
  ASSERT_EQ(timing.size(), 2u);  // only the two prompts that fit reach the timing line
  const std::size_t fixed_tokens = static_cast<std::size_t>(timing[0].prompt);

  EXPECT_EQ(replies[2] + "\n", uncounted);
  EXPECT_EQ(replies[3] + "\n",
            error_reply("falha de tradução: prompt grande demais: " +
                        std::to_string(fixed_tokens + kLimit - fixed_bytes) + " tokens (máximo 2048)"));
  EXPECT_EQ(replies[4] + "\n", uncounted);
  // A NUL is still reported as such, however long the text.
  EXPECT_EQ(replies[5] + "\n",
            error_reply("falha de tradução: tokenizar: nul byte found in provided data at position: " +
                        std::to_string(prefix.size() + many_emoji.size())));
  EXPECT_EQ(replies[6] + "\n", kPingReply);
  EXPECT_EQ(replies[7], replies[1]);
}

// ---- model load ---------------------------------------------------------------------------

TEST_F(MtSidecarTest, FailedLoadsKeepTheModelAndALoadReplacesIt) {
  const std::string not_downloaded = error_reply("tradutor indisponível: tradutor local nao baixado");
  const std::string null_result =
      error_reply("tradutor indisponível: carregar modelo local: null result from llama cpp");
  const std::string plain = ok_text("Olá mundo");
  const std::string other = ok_text("Good morning");
  const SidecarRun run = run_sidecar(
      kProgram,
      carregar(model("missing")) + carregar(model("plain")) + traduzir("a") +
          carregar(model("missing")) + traduzir("b") + carregar((dir_ / "a_directory").string()) +
          carregar((dir_ / "not_a_model.gguf").string()) + carregar("") +
          carregar(std::string("x\0y", 3)) + R"({"cmd":"carregar","modelo":1})" "\n" + traduzir("c") +
          carregar(model("other")) + traduzir("d") + carregar(model("other")) + traduzir("e"),
      cpu_options());
  expect_clean_exit(run);
  EXPECT_EQ(run.out, not_downloaded + kLoadedCpu + plain + not_downloaded + plain + null_result +
                         null_result + not_downloaded + not_downloaded + error_reply("sem modelo") +
                         plain + kLoadedCpu + other + kLoadedCpu + other);
  // Nothing but the translations' own lines: llama.cpp's load errors stayed silent.
  EXPECT_EQ(timing_lines(run).size(), 5u);
}

// A model in parts is loaded from its first part's path; the other parts are
// found by their names, as llama.cpp names them. A set of parts that cannot
// load is refused and the model loaded before stays.
TEST_F(MtSidecarTest, ModelInPartsLoadsFromItsFirstPart) {
  const fs::path dir = dir_ / "parts";
  fs::create_directories(dir);
  const std::vector<fs::path> two = testing::write_gguf_parts(model("plain"), (dir / "dois").string(), 2);
  const std::vector<fs::path> three = testing::write_gguf_parts(model("other"), (dir / "tres").string(), 3);
  const std::vector<fs::path> gap = testing::write_gguf_parts(model("other"), (dir / "falta").string(), 3);
  fs::remove(gap[2]);
  const std::string null_result =
      error_reply("tradutor indisponível: carregar modelo local: null result from llama cpp");
  struct Case {
    const char* name;
    fs::path path;
    std::string reply;
    std::string translated;
  };
  const Case cases[] = {
      {"two parts", two[0], kLoadedCpu, ok_text("Olá mundo")},
      {"three parts, relative to the working directory", fs::path("parts") / three[0].filename(), kLoadedCpu,
       ok_text("Good morning")},
      {"a part other than the first", three[1], null_result, ok_text("Olá mundo")},
      {"the last part missing", gap[0], null_result, ok_text("Olá mundo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarOptions options = cpu_options();
    options.working_directory = dir_;
    const SidecarRun run = run_sidecar(
        kProgram, carregar(model("plain")) + carregar(c.path) + kPing + traduzir("a"), options);
    expect_clean_exit(run);
    EXPECT_EQ(run.out, kLoadedCpu + c.reply + kPingReply + c.translated);
  }
}

TEST_F(MtSidecarTest, RelativeModelPathIsResolvedInTheWorkingDirectory) {
  SidecarOptions options = cpu_options();
  options.working_directory = dir_;
  const SidecarRun run = run_sidecar(kProgram, carregar("plain.gguf") + traduzir("x"), options);
  expect_clean_exit(run);
  EXPECT_EQ(run.out, kLoadedCpu + ok_text("Olá mundo"));
}

// ---- GPU path and device listing ------------------------------------------------------------

std::vector<JsonValue> listed_devices(const std::string& reply_line) {
  auto reply = parse_json(reply_line);
  EXPECT_TRUE(reply.has_value()) << reply_line;
  if (!reply) return {};
  EXPECT_EQ(reply->find("ok") == nullptr ? JsonValue() : *reply->find("ok"), JsonValue(true));
  const JsonValue* list = reply->find("dispositivos");
  EXPECT_NE(list, nullptr);
  if (list == nullptr || !list->is_array()) return {};
  return *list->as_array();
}

TEST_F(MtSidecarTest, LavapipeIsListedAndUsedAsGpu) {
  const SidecarRun run = run_sidecar(
      kProgram, carregar(model("plain")) + traduzir("x") + kDevices, lavapipe_options());
  expect_clean_exit(run);
  const std::vector<std::string> replies = run.reply_lines();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], R"({"gpu":true,"ok":true})");
  EXPECT_EQ(replies[1] + "\n", ok_text("Olá mundo"));
  const std::vector<JsonValue> devices = listed_devices(replies[2]);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(*devices[0].find_string("backend"), "Vulkan");
  EXPECT_EQ(*devices[0].find_string("nome"), "Vulkan0");
  EXPECT_EQ(*devices[0].find_string("tipo"), "dedicada");
  EXPECT_NE(devices[0].find_string("descricao")->find("llvmpipe"), std::string::npos);
  ASSERT_NE(devices[0].find("memoria_mb"), nullptr);
  EXPECT_TRUE(devices[0].find("memoria_mb")->is_u64());
  // The load silenced llama.cpp's and ggml's logs before they said anything.
  EXPECT_EQ(timing_lines(run).size(), 1u);
}

TEST_F(MtSidecarTest, DisabledGpuLoadsOnTheCpuAndListsTheSameDevices) {
  SidecarOptions options = lavapipe_options();
  options.env["OMBRIT_DISABLE_GPU"] = "0";
  const SidecarRun run = run_sidecar(kProgram, carregar(model("plain")) + traduzir("x") + kDevices, options);
  expect_clean_exit(run);
  const std::vector<std::string> replies = run.reply_lines();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0] + "\n", kLoadedCpu);
  EXPECT_EQ(replies[1] + "\n", ok_text("Olá mundo"));
  EXPECT_EQ(listed_devices(replies[2]).size(), 1u);
}

TEST_F(MtSidecarTest, RegistryWithoutGpuGivesAnEmptyList) {
  const SidecarRun run = run_sidecar(kProgram, kDevices, cpu_options());
  expect_clean_exit(run);
  EXPECT_EQ(run.out, R"({"dispositivos":[],"ok":true})" "\n");
}

TEST_F(MtSidecarTest, DeviceReportReachesStandardErrorOnlyBeforeTheFirstLoad) {
  // "dispositivos" first (also after a load refused by the existence test):
  // ggml's Vulkan report goes to standard error, once.
  const SidecarRun first = run_sidecar(
      kProgram, carregar(model("missing")) + kDevices + kDevices, lavapipe_options());
  expect_clean_exit(first);
  EXPECT_NE(first.err.find("ggml_vulkan: "), std::string::npos) << first.err;
  const std::vector<std::string> replies = first.reply_lines();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1], replies[2]);

  const SidecarRun once = run_sidecar(kProgram, kDevices, lavapipe_options());
  EXPECT_EQ(first.err, once.err);  // the second listing added nothing

  // A load of an existing path first, even one llama.cpp cannot read: silence.
  const SidecarRun loaded = run_sidecar(
      kProgram, carregar((dir_ / "not_a_model.gguf").string()) + kDevices, lavapipe_options());
  expect_clean_exit(loaded);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.reply_lines().size(), 2u);
}

}  // namespace
}  // namespace ombrit::mt
