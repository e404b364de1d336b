// Per-request overhead of ombrit-mt over a bare llama.cpp loop.
//
// The same translation on the same scripted model, on the CPU, with the same
// settings on every side: a fresh context of 2048 positions per request, the
// same prompt tokens, a penalties sampler (64, 1.3, 0, 0) then greedy, pieces
// decoded until the end-of-generation token. Three sides run side by side:
//   sidecar     the real program driven over pipes as a host drives it
//               (request line in, reply line out);
//   translator  LocalTranslator::translate called in this process (the
//               sidecar's own code without the process and pipe round trip);
//   bare        the loop written straight on llama.cpp's C API in this process.
// Requests of the three sides alternate one by one, the order rotating every
// round, so that load changes on the machine reach all sides alike. Before
// each request the bench pauses for `gap` ms, untimed, as a host's requests
// come spaced apart: the worker threads of the side that ran last go idle
// instead of spinning on the cores the next side needs (both processes run
// llama.cpp's CPU back end with its own pool of worker threads). Printed: the
// median wall time per translation of each side, the ratio of the medians, and
// the median of the per-round ratios sidecar/bare.
//
// Usage: mt_overhead_bench <path of ombrit-mt> [rounds=600] [gap ms=5]
#include <fcntl.h>
#include <llama.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_translator.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "translate_request.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrit::test_models::ScriptPiece;

constexpr const char* kTexto =
    "O tradutor local recebe frases curtas do aplicativo e devolve a tradução em poucos instantes.";

// The prompt ombrit-mt builds for kTexto into English.
std::string prompt_for(const std::string& texto) {
  return "<start_of_turn>user\nTranslate the following text to English. Return only the "
         "translation, with no comments or quotes.\n\n" +
         texto + "<end_of_turn>\n<start_of_turn>model\n";
}

// A sidecar child with pipes on its standard input and output.
class Sidecar {
 public:
  explicit Sidecar(const std::string& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    ::setenv("OMBRIT_DISABLE_GPU", "", 1);
    ::unsetenv("GGML_VK_VISIBLE_DEVICES");
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("posix_spawn " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }

  ~Sidecar() {
    ::close(to_child_);
    ::close(from_child_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  std::string request(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_child_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write to sidecar");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string reply;
    while (true) {
      const std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        reply = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return reply;
      }
      char buf[4096];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("sidecar closed its output");
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// The same translation straight on llama.cpp's C API.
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
  ~BareLoop() { llama_model_free(model_); }

  std::string translate(const std::string& prompt) {
    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 2048;
    llama_context* ctx = llama_init_from_model(model_, cparams);
    std::vector<llama_token> tokens(prompt.size() / 2 + 8);
    int n = llama_tokenize(vocab_, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                           static_cast<int>(tokens.size()), true, true);
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab_, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                         static_cast<int>(tokens.size()), true, true);
    }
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
    llama_sampler_chain_add(chain,
                            llama_sampler_init_penalties(llama_vocab_n_tokens(vocab_), 64, 1.3f, 0.0f, 0.0f));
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ombrit-mt> [rounds] [gap ms]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 600;
  const int gap_ms = argc > 3 ? std::atoi(argv[3]) : 5;

  // A 32-token answer, then the end of the turn. A script uses each token once,
  // so a repeated word gets an invisible U+200B to make it a token of its own.
  std::vector<ScriptPiece> pieces;
  const char* words[] = {"The", " local", " translator", " receives", " short", " sentences",
                         " from", " the", " application", " and", " returns", " its",
                         " translation", " in", " a", " few", " moments", ",", " one",
                         " request", " after", " another", ",", " without", " keeping",
                         " any", " state", " between", " them", " at", " all", "."};
  for (const char* w : words) {
    bool seen = false;
    for (const ScriptPiece& p : pieces) seen = seen || p.text == w;
    pieces.push_back(ScriptPiece::word(seen ? std::string(w) + "\u200B" : std::string(w)));
  }
  char dir_template[] = "/tmp/ombrit-mt-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const std::string model_path = (dir / "bench.gguf").string();
  ombrit::test_models::write_scripted_gguf(model_path, {pieces, ombrit::test_models::ScriptEnd::end_of_turn, 0});

  const std::string texto = kTexto;
  const std::string request =
      "{\"cmd\":\"traduzir\",\"de\":\"pt\",\"para\":\"en\",\"texto\":" + json_string(texto) + "}\n";
  const std::string prompt = prompt_for(texto);

  Sidecar sidecar(program);  // sets OMBRIT_DISABLE_GPU for itself and for this process
  const std::string loaded =
      sidecar.request("{\"cmd\":\"carregar\",\"modelo\":" + json_string(model_path) + "}\n");
  if (loaded != R"({"gpu":false,"ok":true})") {
    std::fprintf(stderr, "carregar failed: %s\n", loaded.c_str());
    return 1;
  }
  BareLoop bare(model_path);
  auto translator = ombrit::mt::LocalTranslator::load(model_path);
  if (!translator) {
    std::fprintf(stderr, "load failed: %s\n", translator.error().message.c_str());
    return 1;
  }
  const std::vector<std::string> no_context;
  const ombrit::mt::TranslateRequest args{texto, &no_context, "pt", "en", std::nullopt};
  // The translator's timing lines would mix with the report: send them away.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDERR_FILENO);

  std::printf("sidecar:    %s\n", sidecar.request(request).c_str());
  std::printf("translator: %s\n", translator->translate(args).value_or("(failed)").c_str());
  std::printf("bare:       %s\n", bare.translate(prompt).c_str());

  enum Side { kSidecar, kTranslator, kBare };
  std::vector<double> ms[3];
  std::vector<double> round_ratio;
  for (int r = 0; r < rounds; ++r) {
    double this_round[3];
    for (int k = 0; k < 3; ++k) {
      const int side = (r + k) % 3;
      if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      const auto start = Clock::now();
      if (side == kSidecar) {
        (void)sidecar.request(request);
      } else if (side == kTranslator) {
        (void)translator->translate(args);
      } else {
        (void)bare.translate(prompt);
      }
      this_round[side] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ms[side].push_back(this_round[side]);
    }
    round_ratio.push_back(this_round[kSidecar] / this_round[kBare]);
  }
  const double s = median(ms[kSidecar]);
  const double t = median(ms[kTranslator]);
  const double b = median(ms[kBare]);
  std::printf("translations per side: %d, pause before each: %d ms\n", rounds, gap_ms);
  std::printf("median wall time per translation: sidecar %.3f ms, translator %.3f ms, bare %.3f ms\n",
              s, t, b);
  std::printf("ratio of medians sidecar/bare: %.4f (translator/bare: %.4f)\n", s / b, t / b);
  std::printf("median of per-round ratios sidecar/bare: %.4f\n", median(round_ratio));
  fs::remove_all(dir);
  return 0;
}
