// Per-request overhead of ombrit-mt over a bare llama.cpp loop.
//
// Every side runs the same translation on the same scripted model, on the CPU,
// with the same settings: a fresh context of 2048 positions per request, the
// same prompt tokens, a penalties sampler (64, 1.3, 0, 0) then greedy, pieces
// turned into text until the end-of-generation token. Four sides:
//   sidecar     the real ombrit-mt, a child process driven over pipes as a
//               host drives it (request line in, reply line out);
//   bare child  the bare loop (below) in a child process behind the same kind
//               of pipes, reading a request line and answering a line: the
//               same process structure as the sidecar without its code;
//   translator  LocalTranslator::translate called in this process;
//   bare        a loop written straight on llama.cpp's C API, in this process.
// sidecar/bare child is the cost of the sidecar's own code per request (request
// framing, prompt, binding layer, clean-up, timing line, reply); sidecar/bare
// adds the cost of living in another process (pipe round trip, waking another
// process's worker threads).
//
// The sides are compared in pairs, one pair after the other in one run:
// sidecar against bare child, sidecar against bare, translator against bare.
// Within a pair the two sides take turns request by request, who goes first
// flipping every round, so that load changes on the machine reach both alike.
// Before each request the bench pauses for `pause` ms, untimed, as a host's
// requests come spaced apart: the worker threads of the side that ran last go
// idle instead of spinning on the cores the next side needs. Printed: the
// median wall time per translation of each side and their ratio.
//
// Usage: mt_overhead_bench <path of ombrit-mt> [rounds per pair=300] [pause ms=5]
#include <fcntl.h>
#include <llama.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_translator.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "translate_request.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrit::test_models::ScriptPiece;

constexpr const char* kBareServerFlag = "--bare-server";
const std::string kTexto =
    "O tradutor local recebe frases curtas do aplicativo e devolve a tradução em poucos instantes.";

// The prompt ombrit-mt builds for kTexto into English.
std::string prompt_for(const std::string& texto) {
  return "<start_of_turn>user\nTranslate the following text to English. Return only the "
         "translation, with no comments or quotes.\n\n" +
         texto + "<end_of_turn>\n<start_of_turn>model\n";
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A child process with pipes on its standard input and output; standard error
// goes to /dev/null.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("posix_spawn " + args[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    ::close(to_child_);
    ::close(from_child_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  // Writes one request line and returns the reply line (without its line feed).
  std::string request(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_child_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write to child");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    while (true) {
      const std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return reply;
      }
      char buf[4096];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("child closed its output");
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// The translation straight on llama.cpp's C API.
class BareLoop {
 public:
  explicit BareLoop(const std::string& model_path) {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(model_path.c_str(), params);
    if (model_ == nullptr) throw std::runtime_error("bare loop: model load");
    vocab_ = llama_model_get_vocab(model_);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;
  ~BareLoop() { llama_model_free(model_); }

  std::string translate(const std::string& prompt) {
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 2048;
    llama_context* ctx = llama_init_from_model(model_, cparams);
    std::vector<llama_token> tokens(prompt.size() / 2 + 1);
    auto tokenize = [&] {
      return llama_tokenize(vocab_, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                            static_cast<int>(tokens.size()), true, true);
    };
    int n = tokenize();
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = tokenize();
    }
    if (n < 0) throw std::runtime_error("bare loop: tokenize");
    llama_batch batch = llama_batch_init(std::max(n, 512), 0, 1);
    for (int i = 0; i < n; ++i) {
      batch.token[i] = tokens[static_cast<std::size_t>(i)];
      batch.pos[i] = i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = i == n - 1;
    }
    batch.n_tokens = n;
    if (llama_decode(ctx, batch) != 0) throw std::runtime_error("bare loop: prompt decode");

    llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
    sparams.no_perf = false;
    llama_sampler* chain = llama_sampler_chain_init(sparams);
    llama_sampler_chain_add(
        chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), 64, 1.3f, 0.0f, 0.0f));
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    std::string text;
    llama_pos pos = n;
    for (int generated = 0; generated < 128; ++generated) {
      const llama_token token = llama_sampler_sample(chain, ctx, batch.n_tokens - 1);
      llama_sampler_accept(chain, token);
      if (llama_vocab_is_eog(vocab_, token)) break;
      char piece[64];
      const int len = llama_token_to_piece(vocab_, token, piece, sizeof piece, 0, false);
      if (len > 0) text.append(piece, static_cast<std::size_t>(len));
      batch.n_tokens = 1;
      batch.token[0] = token;
      batch.pos[0] = pos++;
      batch.n_seq_id[0] = 1;
      batch.seq_id[0][0] = 0;
      batch.logits[0] = 1;
      if (llama_decode(ctx, batch) != 0) throw std::runtime_error("bare loop: decode");
    }
    llama_sampler_free(chain);
    llama_batch_free(batch);
    llama_free(ctx);
    return text;
  }

 private:
  llama_model* model_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
};

// The "bare child" side: one bare translation of kTexto per request line.
int run_bare_server(const std::string& model_path) {
  BareLoop bare(model_path);
  const std::string prompt = prompt_for(kTexto);
  std::string pending;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      pending.erase(0, nl + 1);
      const std::string reply = bare.translate(prompt) + "\n";
      if (::write(STDOUT_FILENO, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
        return 1;
      }
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A 32-token answer, then the end of the turn. A script uses each token once,
// so a repeated word gets an invisible U+200B to make it a token of its own.
std::vector<ScriptPiece> answer_script() {
  const char* words[] = {"The", " local", " translator", " receives", " short", " sentences",
                         " from", " the", " application", " and", " returns", " its",
                         " translation", " in", " a", " few", " moments", ",", " one",
                         " request", " after", " another", ",", " without", " keeping",
                         " any", " state", " between", " them", " at", " all", "."};
  std::vector<ScriptPiece> pieces;
  for (const char* w : words) {
    bool seen = false;
    for (const ScriptPiece& p : pieces) seen = seen || p.text == w;
    pieces.push_back(ScriptPiece::word(seen ? std::string(w) + "\u200B" : std::string(w)));
  }
  return pieces;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kBareServerFlag) return run_bare_server(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ombrit-mt> [rounds] [pause ms]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  const int pause_ms = argc > 3 ? std::atoi(argv[3]) : 5;

  char dir_template[] = "/tmp/ombrit-mt-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const std::string model_path = (dir / "bench.gguf").string();
  ombrit::test_models::write_scripted_gguf(
      model_path, {answer_script(), ombrit::test_models::ScriptEnd::end_of_turn, 0});

  // The CPU on every side: no GPU layers in the sidecar, no Vulkan device in ggml.
  ::setenv("OMBRIT_DISABLE_GPU", "", 1);
  ::unsetenv("GGML_VK_VISIBLE_DEVICES");

  const std::string request =
      "{\"cmd\":\"traduzir\",\"de\":\"pt\",\"para\":\"en\",\"texto\":" + json_string(kTexto) + "}\n";
  const std::string prompt = prompt_for(kTexto);

  Child sidecar({program});
  const std::string loaded =
      sidecar.request("{\"cmd\":\"carregar\",\"modelo\":" + json_string(model_path) + "}\n");
  if (loaded != R"({"gpu":false,"ok":true})") {
    std::fprintf(stderr, "carregar failed: %s\n", loaded.c_str());
    return 1;
  }
  Child bare_child({"/proc/self/exe", kBareServerFlag, model_path});
  BareLoop bare(model_path);
  auto translator = ombrit::mt::LocalTranslator::load(model_path);
  if (!translator) {
    std::fprintf(stderr, "load failed: %s\n", translator.error().message.c_str());
    return 1;
  }
  const std::vector<std::string> no_context;
  const ombrit::mt::TranslateRequest args{kTexto, &no_context, "pt", "en", std::nullopt};
  // The translator's timing lines would mix with the report.
  ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);

  std::printf("sidecar:    %s\n", sidecar.request(request).c_str());
  std::printf("bare child: %s\n", bare_child.request(request).c_str());
  std::printf("translator: %s\n", translator->translate(args).value_or("(failed)").c_str());
  std::printf("bare:       %s\n", bare.translate(prompt).c_str());

  using Side = std::function<void()>;
  const Side run_sidecar = [&] { (void)sidecar.request(request); };
  const Side run_bare_child = [&] { (void)bare_child.request(request); };
  const Side run_translator = [&] { (void)translator->translate(args); };
  const Side run_bare = [&] { (void)bare.translate(prompt); };

  // Two sides, one request each in turn (who goes first flips every round);
  // returns the median wall time of each.
  auto duel = [&](const Side& a, const Side& b) {
    std::vector<double> ms[2];
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const int side = (r + k) % 2;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        const auto start = Clock::now();
        (side == 0 ? a : b)();
        ms[side].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    return std::pair{median(ms[0]), median(ms[1])};
  };

  std::printf("translations per side and pair: %d, pause before each: %d ms\n", rounds, pause_ms);
  const auto [s1, c1] = duel(run_sidecar, run_bare_child);
  std::printf("sidecar %.3f ms, bare child %.3f ms: ratio %.4f  (the sidecar's own code: same process structure)\n",
              s1, c1, s1 / c1);
  const auto [s2, b2] = duel(run_sidecar, run_bare);
  std::printf("sidecar %.3f ms, bare %.3f ms: ratio %.4f  (including the separate process and its pipes)\n",
              s2, b2, s2 / b2);
  const auto [t3, b3] = duel(run_translator, run_bare);
  std::printf("translator %.3f ms, bare %.3f ms: ratio %.4f  (both in this process)\n", t3, b3, t3 / b3);
  fs::remove_all(dir);
  return 0;
}
