// How long a "traduzir" with a long "texto" takes, and why.
//
//   long_prompt_bench tokenizer [largest KiB=256] [length of the '=' token=64]
//     llama.cpp's tokenizer alone, in this process, on the prompt ombrit-mt
//     builds around letters ("a"), blanks, emoji, mixed text and a character
//     in no vocabulary here (U+A000) of doubling
//     sizes, for two generated vocabularies: the tests' scripted one and one
//     with long tokens (runs of blanks, a long word) as real vocabularies have.
//     Each row also gives the prompt byte limit of the vocabulary, and the last
//     rows tokenize a prompt of exactly that many bytes of each kind.
//
//   long_prompt_bench sidecar <ombrit-mt> [texto bytes...]
//     The real program over pipes with the scripted model: each kind of texto
//     at each size (default 1 MiB, and the largest that fits a 64 MiB request
//     line), the wall time from writing the request to its reply, then a "ping"
//     behind it; first a "ping" with the same bytes in an unread field, the
//     cost of reading the request line alone. Without sizes it also checks the replies: every one must be the
//     refusal of a prompt too long to count.
#include <llama.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "llama_binding.h"
#include "ombrit/test_models/scripted_gguf.h"
#include "prompt_limit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrit::bench::json_string;
using ombrit::test_models::ScriptPiece;

constexpr std::size_t kContextTokens = 2048;
constexpr std::size_t kMaxLine = 64u << 20;  // the request line limit

const std::string kPrefix =
    "<start_of_turn>user\nTranslate the following text to English. Return only the translation, "
    "with no comments or quotes.\n\n";
const std::string kSuffix = "<end_of_turn>\n<start_of_turn>model\n";

struct Kind {
  const char* name;
  std::string unit;  // repeated to the wanted size
};

const std::vector<Kind> kKinds = {
    {"letters", "a"},
    {"blanks", " "},
    {"emoji", "\xF0\x9F\x98\x80"},
    {"mixed", "Olá mundo, bom dia! \xF0\x9F\x98\x80 Ação \"quoted\"\ttab 12345\n"},
    {"rare", "\xEA\x80\x80"},  // U+A000, in no vocabulary here: three byte tokens each
};

// `unit` repeated to exactly `bytes` bytes, cut at a whole unit (then padded with 'a').
std::string fill(const std::string& unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + unit.size() <= bytes) text += unit;
  text.append(bytes - text.size(), 'a');
  return text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- tokenizer ------------------------------------------------------------------

// Tokenizes as the binding layer does: room for bytes/2 + 1 tokens, then once
// more with the exact count. Returns the token count.
int tokenize(const llama_vocab* vocab, const std::string& text) {
  std::vector<llama_token> tokens(std::max<std::size_t>(text.size() / 2 + 1, 8));
  auto run = [&] {
    return llama_tokenize(vocab, text.c_str(), static_cast<std::int32_t>(text.size()), tokens.data(),
                          static_cast<std::int32_t>(tokens.size()), true, true);
  };
  int n = run();
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = run();
  }
  return n;
}

int run_tokenizer(std::size_t largest_kib, std::size_t equals_run) {
  char dir_template[] = "/tmp/ombrit-long-prompt-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  struct Vocabulary {
    const char* name;
    fs::path path;
  };
  // The tests' vocabulary, and one with the long tokens real vocabularies carry:
  // 31 blanks (93 bytes as "▁"), a run of '=' (64 unless asked otherwise) and a long word.
  const std::vector<Vocabulary> vocabularies = {{"scripted", dir / "scripted.gguf"},
                                                {"long tokens", dir / "long.gguf"}};
  ombrit::test_models::write_scripted_gguf(vocabularies[0].path, {{ScriptPiece::word("Olá")}});
  // Like real vocabularies it also holds every printable ASCII character, so only
  // characters outside it (the emoji, the "rare" kind) fall back to byte tokens.
  std::vector<ScriptPiece> long_pieces = {
      ScriptPiece::word(std::string(31, ' ')), ScriptPiece::word(std::string(equals_run, '=')),
      ScriptPiece::word("aaaaaaaaaaaaaaaa"), ScriptPiece::word("aaaaaaaa"), ScriptPiece::word("aaaa"),
      ScriptPiece::word("aa"), ScriptPiece::word("  "), ScriptPiece::word("    "),
      ScriptPiece::word(std::string(8, ' ')), ScriptPiece::word(std::string(16, ' ')),
      ScriptPiece::word("Supercalifragilisticexpialidociously")};
  for (char c = ' '; c <= '~'; ++c) long_pieces.push_back(ScriptPiece::word(std::string(1, c)));
  ombrit::test_models::write_scripted_gguf(vocabularies[1].path, {long_pieces});

  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  std::printf("%-12s %-8s %10s %8s %10s  (limit: bytes above which a prompt is refused unread)\n",
              "vocabulary", "kind", "bytes", "tokens", "ms");
  for (const Vocabulary& v : vocabularies) {
    ombrit::mt::llama::ModelParams params;
    params.set_gpu_layers(0);
    auto model = ombrit::mt::llama::Model::load(v.path.string(), params);
    if (!model) {
      std::fprintf(stderr, "cannot load %s\n", v.path.c_str());
      return 1;
    }
    const ombrit::mt::VocabularyShape shape = ombrit::mt::llama::vocabulary_shape(*model);
    const std::size_t limit = ombrit::mt::prompt_byte_limit(shape, kContextTokens);
    std::printf("%s: longest token text %zu bytes, prompt byte limit %zu\n", v.name,
                shape.longest_token_text, limit);
    for (const Kind& kind : kKinds) {
      std::vector<std::size_t> sizes;
      for (std::size_t kib = 4; kib <= largest_kib; kib *= 2) sizes.push_back(kib << 10);
      sizes.push_back(limit);  // the longest prompt that is still tokenized
      for (std::size_t prompt_bytes : sizes) {
        const std::size_t fixed = kPrefix.size() + kSuffix.size();
        const std::string prompt = kPrefix + fill(kind.unit, prompt_bytes - fixed) + kSuffix;
        const auto start = Clock::now();
        const int n = tokenize(model->vocab(), prompt);
        const double ms = ms_since(start);
        std::printf("%-12s %-8s %10zu %8d %10.1f%s\n", v.name, kind.name, prompt.size(), n, ms,
                    prompt_bytes == limit ? "  (at the limit)" : "");
        std::fflush(stdout);
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}

// --- sidecar --------------------------------------------------------------------

int run_sidecar(const std::string& program, std::vector<std::size_t> sizes) {
  const bool check = sizes.empty();
  if (check) {
    const std::size_t wrapper = std::string(R"({"cmd":"traduzir","texto":"","de":"pt","para":"en"})").size() + 1;
    sizes = {1u << 20, kMaxLine - wrapper};
  }
  char dir_template[] = "/tmp/ombrit-long-prompt-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const std::string model_path = (dir / "scripted.gguf").string();
  ombrit::test_models::write_scripted_gguf(model_path, {{ScriptPiece::word("Olá")}});
  ::setenv("OMBRIT_DISABLE_GPU", "", 1);
  ::unsetenv("GGML_VK_VISIBLE_DEVICES");

  ombrit::bench::Child sidecar({program});
  const std::string loaded = sidecar.request("{\"cmd\":\"carregar\",\"modelo\":" + json_string(model_path) + "}\n");
  if (loaded != R"({"gpu":false,"ok":true})") {
    std::fprintf(stderr, "carregar failed: %s\n", loaded.c_str());
    return 1;
  }
  const std::string refused =
      R"x({"erro":"falha de tradução: prompt grande demais: mais de 2048 tokens (máximo 2048)","ok":false})x";
  int failures = 0;
  std::printf("%-8s %10s %12s %10s  reply\n", "kind", "texto bytes", "traduzir ms", "ping ms");
  for (std::size_t bytes : sizes) {
    {
      // What reading and parsing a request line this long costs alone: a "ping"
      // carrying the same number of letters in a field nobody reads.
      const std::string request = "{\"cmd\":\"ping\",\"texto\":\"" + std::string(bytes, 'a') + "\"}\n";
      const auto start = Clock::now();
      const std::string pong = sidecar.request(request);
      std::printf("%-8s %10zu %12.1f %10s  %s\n", "(ping)", bytes, ms_since(start), "", pong.c_str());
    }
    for (const Kind& kind : kKinds) {
      // Line feeds and tabs of the mixed text take two bytes in JSON: keep the line within its limit.
      std::string texto = fill(kind.unit, bytes);
      std::string request = "{\"cmd\":\"traduzir\",\"texto\":" + json_string(texto) + ",\"de\":\"pt\",\"para\":\"en\"}\n";
      while (request.size() > kMaxLine) {
        texto.resize(texto.size() - (request.size() - kMaxLine) - 8);
        texto = fill(kind.unit, texto.size());
        request = "{\"cmd\":\"traduzir\",\"texto\":" + json_string(texto) + ",\"de\":\"pt\",\"para\":\"en\"}\n";
      }
      const auto start = Clock::now();
      const std::string reply = sidecar.request(request);
      const double translate_ms = ms_since(start);
      const auto ping_start = Clock::now();
      const std::string pong = sidecar.request("{\"cmd\":\"ping\"}\n");
      const double ping_ms = ms_since(ping_start);
      std::printf("%-8s %10zu %12.1f %10.1f  %s\n", kind.name, texto.size(), translate_ms, ping_ms,
                  reply.substr(0, 110).c_str());
      std::fflush(stdout);
      if (check && (reply != refused || pong != R"({"motor":"ombrit-mt","ok":true})")) ++failures;
    }
  }
  fs::remove_all(dir);
  if (failures > 0) std::printf("%d replies differ from the refusal\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tokenizer") {
    return run_tokenizer(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256,
                         argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64);
  }
  if (mode == "sidecar" && argc > 2) {
    std::vector<std::size_t> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    return run_sidecar(argv[2], sizes);
  }
  std::fprintf(stderr, "usage: %s tokenizer [largest KiB] [length of the '=' token]\n       %s sidecar <ombrit-mt> [texto bytes...]\n",
               argv[0], argv[0]);
  return 2;
}
