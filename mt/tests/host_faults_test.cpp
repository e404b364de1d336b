// ombrit-mt when the host misbehaves: input that ends inside a request, a host
// that stops reading replies, "abortar" in the middle of a stream, and a model
// file that goes away between two loads. The real program over real pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/json_writer.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "mt_requests.h"
#include "sidecar_process.h"

namespace ombrit::mt {
namespace {

namespace fs = std::filesystem;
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

const std::string kLoaded = R"({"gpu":false,"ok":true})" "\n";
const std::string kPing = R"({"cmd":"ping"})" "\n";
const std::string kAbortar = R"({"cmd":"abortar"})" "\n";
const std::string kPlain = ok_text("Olá mundo");   // what the "plain" model answers
const std::string kOther = ok_text("Good morning");  // what the "other" model answers
const std::string kNotDownloaded = error_reply("tradutor indisponível: tradutor local nao baixado");
const std::string kNullResult =
    error_reply("tradutor indisponível: carregar modelo local: null result from llama cpp");

SidecarOptions cpu_options() {
  SidecarOptions options;
  options.env["OMBRIT_DISABLE_GPU"] = "";
  options.env["GGML_VK_VISIBLE_DEVICES"] = std::nullopt;
  return options;
}

// Each translation that ran wrote one "[mt-local] " line; nothing else may be there.
std::size_t translations_run(const SidecarRun& run) {
  std::size_t count = 0;
  for (const std::string& text : run.err_lines()) {
    EXPECT_TRUE(text.starts_with("[mt-local] pt->en \u00B7 prompt=")) << "standard error: " << text;
    ++count;
  }
  return count;
}

class MtHostFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/ombrit-mt-faults-XXXXXX";
    dir_ = fs::path(::mkdtemp(dir_template));
    using P = ScriptPiece;
    test_models::write_scripted_gguf(plain(), {{P::word("Olá"), P::word(" mundo")}, ScriptEnd::end_of_turn, 0});
    test_models::write_scripted_gguf(other(),
                                     {{P::word("Good"), P::word(" morning")}, ScriptEnd::end_of_turn, 0});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path plain() { return dir_ / "plain.gguf"; }
  static fs::path other() { return dir_ / "other.gguf"; }

  // A fresh directory for one case, removed with the fixture.
  static fs::path case_dir(const std::string& name) {
    const fs::path dir = dir_ / name;
    fs::create_directories(dir);
    return dir;
  }

  static inline fs::path dir_;
};

// The host closes standard input inside a request: the requests before it are
// answered, the cut one gets the reader's error and nothing runs for it, and
// the run ends with status 0.
TEST_F(MtHostFaultsTest, InputEndingInsideARequest) {
  struct Case {
    const char* name;
    std::string tail;
    std::string reply;
  };
  const std::string short_payload = error_reply("failed to fill whole buffer");
  const Case cases[] = {
      {"payload one byte short", R"({"cmd":"traduzir","texto":"b","de":"pt","para":"en","bytes":100})" "\n" +
                                     std::string(99, 'p'),
       short_payload},
      {"payload announced on a last line without line feed", R"({"cmd":"ping","bytes":1})", short_payload},
      // The whole request inside the payload is payload, not a request.
      {"payload holding a request", R"({"cmd":"ping","bytes":64})" "\n" + traduzir("c"), short_payload},
      {"payload beyond the reader's buffer",
       R"({"cmd":"ping","bytes":100000})" "\n" + std::string(50000, 'p'), short_payload},
      {"request line", R"({"cmd":"tradu)", error_reply("EOF while parsing a string at line 1 column 13")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SidecarRun run = run_sidecar(kProgram, carregar(plain()) + traduzir("a") + c.tail, cpu_options());
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kLoaded + kPlain + c.reply);
    EXPECT_EQ(translations_run(run), 1u);
  }
}

// A reply that cannot be written ends the run with status 0: the request whose
// reply failed has run, the ones after it are never read.
TEST_F(MtHostFaultsTest, HostClosingStandardOutput) {
  struct Case {
    const char* name;
    bool closed_at_start;
    std::string input;
    std::vector<ombrit::testing::InputStage> stages;
    std::string out;
    std::size_t translations;
  };
  const Case cases[] = {
      // The load's reply is the first to fail.
      {"before any reply", true, carregar(plain()) + traduzir("a") + traduzir("b"), {}, "", 0},
      // "b" is translated and its reply fails; "c" is not read.
      {"after a load and a translation", false, carregar(plain()) + traduzir("a"),
       {{.after_lines = 2, .close_stdout = true, .input = traduzir("b") + traduzir("c")}},
       kLoaded + kPlain, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarOptions options = cpu_options();
    options.close_stdout = c.closed_at_start;
    options.stages = c.stages;
    const SidecarRun run = run_sidecar(kProgram, c.input, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(translations_run(run), c.translations);
  }
}

// "abortar" ends the process at once by a signal: every earlier reply is out,
// its own payload was read, nothing behind it runs.
TEST_F(MtHostFaultsTest, AbortarInTheMiddleOfAStream) {
  struct Case {
    const char* name;
    std::string abortar;
    std::string behind;
  };
  const std::string queued = traduzir("b") + kPing;
  const Case cases[] = {
      {"plain", kAbortar, queued},
      {"with a payload", R"({"cmd":"abortar","bytes":5})" "\n" "abcde", queued},
      {"with a payload that holds a request",
       R"({"cmd":"abortar","bytes":)" + std::to_string(traduzir("b").size()) + "}\n" + traduzir("b"), kPing},
      {"last line without line feed", R"({"cmd":"abortar"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SidecarRun run =
        run_sidecar(kProgram, carregar(plain()) + traduzir("a") + c.abortar + c.behind, cpu_options());
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_FALSE(run.exit_code.has_value());
    EXPECT_EQ(run.out, kLoaded + kPlain);
    EXPECT_EQ(translations_run(run), 1u);
  }
}

// The model file is loaded, then goes away (or something else takes its path)
// before the same path is loaded again. A failed load keeps the model in
// memory translating; llama.cpp maps the file, and a deleted file's mapping
// stays valid.
TEST_F(MtHostFaultsTest, ModelFileGoneBetweenTwoLoads) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& model);
    std::string reload;      // the reply to loading the same path again
    std::string translated;  // what the next translation answers
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& model) { fs::remove(model); }, kNotDownloaded, kPlain},
      {"renamed", [](const fs::path& model) { fs::rename(model, model.parent_path() / "movido.gguf"); },
       kNotDownloaded, kPlain},
      {"whole directory removed", [](const fs::path& model) { fs::remove_all(model.parent_path()); },
       kNotDownloaded, kPlain},
      {"replaced by a directory",
       [](const fs::path& model) {
         fs::remove(model);
         fs::create_directory(model);
       },
       kNullResult, kPlain},
      {"replaced by a file that is not a model",
       [](const fs::path& model) {
         fs::remove(model);
         std::ofstream(model) << "GGUF? no\n";
       },
       kNullResult, kPlain},
      // Renamed over it, the way a download lands: the new model takes over.
      {"replaced by another model",
       [](const fs::path& model) {
         fs::copy_file(other(), model.parent_path() / "novo.tmp");
         fs::rename(model.parent_path() / "novo.tmp", model);
       },
       kLoaded, kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path model = case_dir(c.name) / "modelo.gguf";
    fs::copy_file(plain(), model);
    SidecarOptions options = cpu_options();
    options.stages = {{.after_lines = 2,
                       .before = [&] { c.change(model); },
                       .input = carregar(model) + traduzir("b") + traduzir("c")}};
    const SidecarRun run = run_sidecar(kProgram, carregar(model) + traduzir("a"), options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kLoaded + kPlain + c.reload + c.translated + c.translated);
    EXPECT_EQ(translations_run(run), 3u);
  }
}

}  // namespace
}  // namespace ombrit::mt
