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
// median wall time per translation of each side (with the fastest and slowest
// one) and their ratio.
//
// The model is the smallest scripted one by default, on which the bench
// measures the sidecar's own cost. With --large it has 4 blocks of width 1024
// (feed-forward 2048; about 170 MB, same text): llama.cpp's own work then
// dominates a translation, as with a real model.
// With --busy[=N] every pair runs twice: on the machine as it is, then with N
// busy processes, one per processor by default (see BusyMachine), started
// before and ended after the loaded rounds; idle and loaded figures are
// printed side by side. --pairs=N runs only the first N pairs.
//
// Usage: mt_overhead_bench <path of ombrit-mt> [rounds per pair=300] [pause ms=5] [--large] [--busy[=N]] [--pairs=N]
#include <fcntl.h>
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "local_translator.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "translate_request.h"

namespace {

namespace fs = std::filesystem;
using ombrit::bench::Child;
using ombrit::bench::DuelOptions;
using ombrit::bench::json_string;
using ombrit::bench::Pair;
using ombrit::bench::Side;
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

int main(int argc, char** argv) try {
  if (argc == 3 && std::string(argv[1]) == kBareServerFlag) return run_bare_server(argv[2]);
  std::vector<std::string> positional;
  DuelOptions duel_options;
  bool large = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (duel_options.take(arg)) continue;
    if (arg == "--large") {
      large = true;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) {
    std::fprintf(stderr, "usage: %s <ombrit-mt> [rounds] [pause ms] [--large] [--busy[=N]] [--pairs=N]\n", argv[0]);
    return 2;
  }
  const std::string program = positional[0];
  duel_options.rounds = positional.size() > 1 ? std::stoi(positional[1]) : 300;
  duel_options.pause_ms = positional.size() > 2 ? std::stoi(positional[2]) : 5;

  // Removes the model on every way out, after the children have ended.
  const ombrit::bench::TempDir temp_dir("/tmp/ombrit-mt-bench-XXXXXX");
  const std::string model_path = (temp_dir.path() / "bench.gguf").string();
  ombrit::test_models::ScriptedModelSize size;
  if (large) size = {.min_embd = 1024, .n_ff = 2048, .n_layer = 4};
  ombrit::test_models::write_scripted_gguf(
      model_path, {answer_script(), ombrit::test_models::ScriptEnd::end_of_turn, 0}, size);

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

  std::printf("model: %s, %.1f MB\n", large ? "large" : "smallest",
              static_cast<double>(fs::file_size(model_path)) / 1e6);
  std::printf("sidecar:    %s\n", sidecar.request(request).c_str());
  std::printf("bare child: %s\n", bare_child.request(request).c_str());
  std::printf("translator: %s\n", translator->translate(args).value_or("(failed)").c_str());
  std::printf("bare:       %s\n", bare.translate(prompt).c_str());

  const Side run_sidecar = [&] { (void)sidecar.request(request); };
  const Side run_bare_child = [&] { (void)bare_child.request(request); };
  const Side run_translator = [&] { (void)translator->translate(args); };
  const Side run_bare = [&] { (void)bare.translate(prompt); };

  const Pair pairs[] = {
      {"sidecar", "bare child", "the sidecar's own code: same process structure", run_sidecar, run_bare_child},
      {"sidecar", "bare", "including the separate process and its pipes", run_sidecar, run_bare},
      {"translator", "bare", "both in this process", run_translator, run_bare},
  };
  ombrit::bench::print_settings("translations", duel_options);
  ombrit::bench::run_pairs(pairs, duel_options,
                           {.name_width = 11, .width = 9, .decimals = 3, .ratio_decimals = 4, .ratio_gap = 22});
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}
