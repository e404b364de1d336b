// ombrit-mt when the host misbehaves: input that ends inside a request, a host
// that stops reading replies, "abortar" in the middle of a stream, and a model
// file that goes away between two loads. The real program over real pipes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/json_writer.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "gguf_files.h"
#include "mt_requests.h"
#include "sidecar_process.h"

namespace ombrit::mt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
const std::string kPong = R"({"motor":"ombrit-mt","ok":true})" "\n";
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

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model path naming something that is neither a regular file nor a
// directory is refused as a file that is no model, without blocking and
// without reading from it: the protocol pipe itself (/dev/stdin) keeps its
// next request. So is a model in parts with such a thing in place of a part.
// The model loaded before stays loaded.
TEST_F(MtHostFaultsTest, ModelPathThatIsNoFile) {
  const fs::path dir = case_dir("no-file");
  const fs::path fifo = dir / "fila.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "elo.gguf");
  fs::create_directory(dir / "pasta.gguf");
  const std::vector<fs::path> parts = testing::write_gguf_parts(plain(), (dir / "partes").string(), 2);
  fs::remove(parts[1]);
  ASSERT_EQ(::mkfifo(parts[1].c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::string reply;
  };
  const Case cases[] = {
      {"FIFO", fifo, kNullResult},
      {"link to a FIFO", dir / "elo.gguf", kNullResult},
      {"the request pipe as /dev/stdin", "/dev/stdin", kNullResult},
      {"the request pipe as /proc/self/fd/0", "/proc/self/fd/0", kNullResult},
      {"a character device", "/dev/null", kNullResult},
      {"a model in parts whose second part is a FIFO", parts[0], kNullResult},
      {"a directory, as before", dir / "pasta.gguf", kNullResult},
      {"a missing file, as before", dir / "nada.gguf", kNotDownloaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarOptions options = cpu_options();
    options.timeout = std::chrono::seconds(60);
    const SidecarRun run =
        run_sidecar(kProgram, carregar(plain()) + carregar(c.path) + kPing + traduzir("a"), options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kLoaded + c.reply + kPong + kPlain);
    EXPECT_EQ(translations_run(run), 1u);
  }
}

// Renames `replacement` over `target` the moment something opens `target`:
// an inotify watch on its directory (set up by the constructor, before the
// program starts) reports the open to a thread of its own, which renames at
// once. Gives up when destroyed.
class RenameOnOpen {
 public:
  RenameOnOpen(fs::path target, fs::path replacement)
      : target_(std::move(target)), replacement_(std::move(replacement)) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(::inotify_add_watch(inotify_, target_.parent_path().c_str(), IN_OPEN), 0);
    watcher_ = std::thread([this] { watch(); });
  }
  ~RenameOnOpen() {
    stop_ = true;
    watcher_.join();
    ::close(inotify_);
  }
  RenameOnOpen(const RenameOnOpen&) = delete;
  RenameOnOpen& operator=(const RenameOnOpen&) = delete;

  [[nodiscard]] bool renamed() const { return renamed_; }

 private:
  void watch() {
    alignas(inotify_event) char events[4096];
    while (!stop_) {
      pollfd ready{inotify_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::read(inotify_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_OPEN) == 0 || event->len == 0) continue;
        if (target_.filename() != event->name) continue;
        renamed_ = ::rename(replacement_.c_str(), target_.c_str()) == 0;
        return;
      }
    }
  }

  fs::path target_, replacement_;
  int inotify_ = -1;
  std::atomic<bool> stop_{false}, renamed_{false};
  std::thread watcher_;
};

// A FIFO renamed over a model file right after the program has opened it: the
// load goes on with the file the program holds (a second open of the path by
// name would block on the FIFO for good), and the program keeps answering.
// Every file carries a real model's amount of metadata, which llama.cpp takes
// about 80 ms to read between its own opens of a file, so that a rename after
// the first open of a file lands before any later one.
TEST_F(MtHostFaultsTest, FifoRenamedOverTheModelDuringTheLoad) {
  struct Case {
    const char* name;
    std::uint16_t parts;  // 1: one file
    std::size_t renamed;  // which file the FIFO takes the place of
  };
  const Case cases[] = {
      {"one file", 1, 0},
      {"the first of two parts", 2, 0},
      {"the second of two parts", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_dir(std::string("fifo-race-") + c.name);
    std::vector<fs::path> files{dir / "modelo.gguf"};
    if (c.parts == 1) {
      fs::copy_file(plain(), files[0]);
    } else {
      files = testing::write_gguf_parts(plain(), (dir / "modelo").string(), c.parts);
    }
    for (const fs::path& file : files) testing::write_gguf_with_padding(file, file, 262144);
    const fs::path fifo = dir / "fila";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    SidecarOptions options = cpu_options();
    options.timeout = std::chrono::seconds(60);
    SidecarRun run;
    {
      const RenameOnOpen swap(files[c.renamed], fifo);
      run = run_sidecar(kProgram, carregar(files[0]) + kPing + traduzir("a"), options);
      EXPECT_TRUE(swap.renamed());
    }
    struct stat now {};
    ASSERT_EQ(::stat(files[c.renamed].c_str(), &now), 0);
    EXPECT_TRUE(S_ISFIFO(now.st_mode)) << "the FIFO did not take the file's path";
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kLoaded + kPong + kPlain);
    EXPECT_EQ(translations_run(run), 1u);
  }
}

// An assertion inside the engine ends the process with SIGABRT and its message
// as one line on standard error; standard output holds exactly the replies
// written before (ggml's own handler would start a debugger whose output
// lands there). llama.cpp asserts on a model without layers.
TEST_F(MtHostFaultsTest, EngineAssertionLeavesOnlyRepliesOnStandardOutput) {
  const fs::path crafted = case_dir("assertion") / "sem-camadas.gguf";
  std::string bytes = file_bytes(plain());
  const std::string key = "llama.block_count";
  const auto at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  // The key is followed by its value type (u32 is 4) and the value itself.
  const std::size_t value = at + key.size() + 4;
  ASSERT_EQ(bytes.substr(at + key.size(), 4), std::string("\x04\0\0\0", 4));
  bytes.replace(value, 4, std::string(4, '\0'));
  std::ofstream(crafted, std::ios::binary) << bytes;

  SidecarOptions options = cpu_options();
  options.timeout = std::chrono::seconds(120);
  const SidecarRun run = run_sidecar(kProgram, kPing + carregar(crafted) + kPing, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_EQ(run.out, kPong);
  const std::vector<std::string> err = run.err_lines();
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_NE(err[0].find("GGML_ASSERT"), std::string::npos) << err[0];
}

// A host may start the program with a standard descriptor closed. Nothing the
// program or the engine opens may take its number: the model file stays as it
// was, the run goes on (a closed standard input reads as its end), and the
// other streams carry exactly what they carry otherwise.
TEST_F(MtHostFaultsTest, StartedWithAStandardDescriptorClosed) {
  const fs::path model = case_dir("closed-descriptor") / "modelo.gguf";
  fs::copy_file(plain(), model);
  const std::string original = file_bytes(model);
  struct Case {
    int closed;
    std::string out;
    std::size_t translations;
  };
  const Case cases[] = {
      {0, "", 0},
      {1, "", 2},
      {2, kLoaded + kPlain + kPlain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("closed descriptor " + std::to_string(c.closed));
    SidecarOptions options = cpu_options();
    options.closed_descriptors = {c.closed};
    // While the program runs (after the load, or with no reply to wait for at
    // once), the closed descriptor must be taken by /dev/null. A closed
    // standard input ends the run before it can be looked at.
    std::optional<std::string> taken_by;
    options.stages = {{.after_lines = 1,
                       .before =
                           [&] {
                             if (c.closed == 0) return;
                             taken_by = ombrit::testing::await_child_descriptor_target("ombrit-mt", c.closed, "/dev/null", 10s);
                           },
                       .input = traduzir("a") + traduzir("b") + R"({"cmd":"sair"})" "\n"}};
    const SidecarRun run = run_sidecar(kProgram, carregar(model), options);
    EXPECT_FALSE(run.timed_out);
    if (c.closed != 0) {
      EXPECT_EQ(taken_by, "/dev/null");
    }
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(translations_run(run), c.translations);
    EXPECT_TRUE(file_bytes(model) == original) << "the model file changed";
  }
}

}  // namespace
}  // namespace ombrit::mt
