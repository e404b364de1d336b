// llama.cpp smoke test: the scripted GGUF models generate exactly their scripts through llama.cpp's
// C API, with the generation loop of ombrit-mt (context of 2048, prompt in one batch, penalties
// sampler 64 / 1.3 / 0 / 0 then greedy, every token accepted twice, stop at end of generation or
// after 128 tokens). Runs on the CPU, or with OMBRIT_TEST_BACKEND=vulkan (and
// GGML_VK_VISIBLE_DEVICES=0) with every layer offloaded to ggml's Vulkan device (lavapipe here).
#include "ombrit/test_models/scripted_gguf.h"

#include <ggml-backend.h>
#include <llama.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ombrit::test_models::byte_pieces;
using ombrit::test_models::GenerationScript;
using ombrit::test_models::ScriptEnd;
using ombrit::test_models::ScriptPiece;

// Leaves room for the prompt plus up to max_generated_tokens generated tokens, all in one
// sequence.
constexpr int context_tokens = 2048;
// Token cap of the generation loop, and the same cap the test passes to the script helpers, so a
// looping script is compared over exactly 128 tokens.
constexpr int max_generated_tokens = 128;
constexpr int penalty_last_n = 64;
// The penalty divides a positive logit inside the 64-token window by 1.3. The scripted logit 50
// becomes about 38.5, still above the 0 of every other token, so greedy sampling keeps following
// the script even in a loop.
constexpr float repeat_penalty = 1.3f;

// Only the exact value "vulkan" selects the GPU path; an unset or different variable means CPU.
bool use_vulkan() {
  const char* backend = std::getenv("OMBRIT_TEST_BACKEND");
  return backend != nullptr && std::string(backend) == "vulkan";
}

// Drops info and debug messages and prints only warnings and errors to stderr.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Parsed with special tokens on, this gives two start markers and one end marker as single control
// tokens. The trailing "\n" becomes the byte token <0x0A>, which is the prompt's last token.
std::string gemma_prompt(const std::string& instruction, const std::string& text) {
  return "<start_of_turn>user\n" + instruction + "\n\n" + text + "<end_of_turn>\n<start_of_turn>model\n";
}

struct Generation {
  std::vector<llama_token> prompt;
  std::vector<llama_token> tokens;  // generated, end-of-generation token excluded
  std::string text;                 // concatenated pieces (special rendering off)
  bool ended = false;               // stopped on an end-of-generation token
};

class LlamaScripted : public ::testing::Test {
 protected:
  // The log callback is installed before llama_backend_init, so anything logged during init is
  // filtered too.
  static void SetUpTestSuite() {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
  }

  void SetUp() override {
    // Keyed by process id, so parallel test processes get separate directories; TearDown removes
    // it with all model files.
    dir_ = std::filesystem::temp_directory_path() / ("ombrit-llama-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads the model at `path` and runs one translation-style generation of `prompt`.
  Generation generate(const std::filesystem::path& path, const std::string& prompt) {
    Generation g;
    llama_model_params mparams = llama_model_default_params();
    // 1000 is far more than the blocks of these models, so under Vulkan every layer is offloaded;
    // 0 keeps all layers on the CPU.
    mparams.n_gpu_layers = use_vulkan() ? 1000 : 0;
    llama_model* model = llama_model_load_from_file(path.c_str(), mparams);
    EXPECT_NE(model, nullptr);
    // EXPECT plus an early return is used because ASSERT cannot return a Generation. The empty
    // prompt then fails the caller's ASSERT_FALSE(g.prompt.empty()).
    if (model == nullptr) return g;
    const llama_vocab* vocab = llama_model_get_vocab(model);

    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = context_tokens;
    llama_context* ctx = llama_init_from_model(model, cparams);
    EXPECT_NE(ctx, nullptr);

    // The buffer is sized to the prompt's byte count plus slack for the added BOS.
    g.prompt.resize(prompt.size() + 8);
    // The first true prepends BOS; the second lets the turn markers match as control tokens. A
    // negative return means the buffer was too small.
    int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int32_t>(prompt.size()), g.prompt.data(),
                           static_cast<int32_t>(g.prompt.size()), true, true);
    EXPECT_GT(n, 0);
    // Keeps only the tokens actually written; a failed tokenization leaves the prompt empty.
    g.prompt.resize(n > 0 ? n : 0);

    // Capacity is the larger of the prompt length and 512. The same batch is later reused for one
    // token at a time.
    llama_batch batch = llama_batch_init(std::max(n, 512), 0, 1);
    // Places each token in sequence 0 at the given position; only entries with logits set get an
    // output row.
    auto add = [&batch](llama_token token, llama_pos pos, bool logits) {
      batch.token[batch.n_tokens] = token;
      batch.pos[batch.n_tokens] = pos;
      batch.n_seq_id[batch.n_tokens] = 1;
      batch.seq_id[batch.n_tokens][0] = 0;
      batch.logits[batch.n_tokens] = logits;
      ++batch.n_tokens;
    };
    // Logits are requested for the last prompt token only, the one row the first sample reads.
    for (int i = 0; i < n; ++i) add(g.prompt[i], i, i == n - 1);
    EXPECT_EQ(llama_decode(ctx, batch), 0);

    llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
    sparams.no_perf = false;
    llama_sampler* chain = llama_sampler_chain_init(sparams);
    // Last 64 tokens, repeat penalty 1.3, frequency and presence penalties 0. Added before greedy,
    // so greedy picks from the penalised logits.
    llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), penalty_last_n,
                                                                repeat_penalty, 0.0f, 0.0f));
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());

    // Generated tokens continue the positions after the prompt: the first sits at n.
    llama_pos pos = n;
    for (int generated = 0; generated < max_generated_tokens;) {
      // Index n-1 after the prompt decode, then 0 after each single-token decode; in both cases
      // this is the batch's last row.
      const llama_token token = llama_sampler_sample(chain, ctx, batch.n_tokens - 1);
      // A second accept of a token llama_sampler_sample already took in. With frequency and
      // presence at 0, the repeat penalty depends only on whether a token is in the window.
      llama_sampler_accept(chain, token);
      // The end token (<end_of_turn> or </s> here) is neither stored, rendered nor decoded.
      if (llama_vocab_is_eog(vocab, token)) {
        g.ended = true;
        break;
      }
      g.tokens.push_back(token);
      char buf[64];
      // Special rendering off makes control tokens render as nothing. A zero or negative length
      // adds no text.
      const int len = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
      if (len > 0) g.text.append(buf, static_cast<std::size_t>(len));
      // The batch is reset to the one new token, so the next sample reads row 0.
      batch.n_tokens = 0;
      add(token, pos, true);
      const int rc = llama_decode(ctx, batch);
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      // pos and generated advance only after a successful decode; a failed decode ends the loop.
      ++pos;
      ++generated;
    }

    // Frees in reverse order of creation.
    llama_sampler_free(chain);
    llama_batch_free(batch);
    llama_free(ctx);
    llama_model_free(model);
    return g;
  }

  std::filesystem::path dir_;
};

struct Case {
  const char* name;
  GenerationScript script;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // With no pieces, <end_of_turn> follows <0x0A> directly: no tokens, empty text, ended true.
  c.push_back({"immediate_end_of_turn", {{}, ScriptEnd::end_of_turn, 0}});
  c.push_back({"sentence_then_end",
               {{ScriptPiece::word("Olá"), ScriptPiece::word(","), ScriptPiece::word(" mundo"), ScriptPiece::word("!")},
                ScriptEnd::end_of_turn,
                0}});
  c.push_back({"fixed_words_then_end_of_sequence",
               {{ScriptPiece::word(" bom"), ScriptPiece::word(" dia")}, ScriptEnd::end_of_sequence, 0}});
  // The opening quote is a byte token and the closing one a word token, because a token may occur
  // only once in a script.
  c.push_back({"answer_in_double_quotes",
               {{ScriptPiece::byte('"'), ScriptPiece::word("Bom"), ScriptPiece::word(" dia"), ScriptPiece::word("\"")},
                ScriptEnd::end_of_turn,
                0}});
  {
    GenerationScript s{{ScriptPiece::word("Oi")}, ScriptEnd::end_of_turn, 0};
    // Four byte tokens each render one byte; the text holds the whole character only after all
    // four are appended raw.
    for (const ScriptPiece& p : byte_pieces("\xF0\x9F\x98\x80")) s.pieces.push_back(p);  // U+1F600 in 4 bytes
    s.pieces.push_back(ScriptPiece::word(" tchau"));
    c.push_back({"character_split_over_byte_tokens", s});
  }
  // After " lo", generation jumps back to pieces[1], giving la li lo li lo … until the 128-token
  // cap; ended stays false.
  c.push_back({"loop_runs_into_the_cap",
               {{ScriptPiece::word(" la"), ScriptPiece::word(" li"), ScriptPiece::word(" lo")}, ScriptEnd::loop, 1}});
  // Reuses the vocabulary's existing <start_of_turn>, which renders as nothing, so the text is "
  // antes depois".
  c.push_back({"control_token_in_the_middle",
               {{ScriptPiece::word(" antes"), ScriptPiece::control("<start_of_turn>"), ScriptPiece::word(" depois")},
                ScriptEnd::end_of_turn,
                0}});
  // "<unused0>" is not an existing special, so the writer adds it as a new control token.
  c.push_back({"new_control_token_in_the_middle",
               {{ScriptPiece::word(" antes"), ScriptPiece::control("<unused0>"), ScriptPiece::word(" depois")},
                ScriptEnd::end_of_turn,
                0}});
  return c;
}

TEST_F(LlamaScripted, BackendHasTheRequestedDevices) {
  bool vulkan_gpu = false;
  // Looks for a GPU-type device whose backend registry is named "Vulkan".
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_GPU &&
        std::string(ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev))) == "Vulkan") {
      vulkan_gpu = true;
    }
  }
  // Without GGML_VK_VISIBLE_DEVICES ggml's Vulkan back end skips lavapipe (a CPU-type device).
  EXPECT_EQ(vulkan_gpu, use_vulkan());
}

TEST_F(LlamaScripted, GenerationFollowsEveryScript) {
  const std::string prompt =
      gemma_prompt("Translate the text below into Brazilian Portuguese. Reply with the translation only.",
                   "Hello, \"world\"! \xF0\x9F\x98\x80 good morning");
  // Each case writes its own model into dir_ and generates from the same prompt.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".gguf");
    const auto ids = ombrit::test_models::write_scripted_gguf(path, c.script);
    const Generation g = generate(path, prompt);

    // The prompt: BOS, turn markers as single control tokens, and the byte token of "\n" last.
    ASSERT_FALSE(g.prompt.empty());
    EXPECT_EQ(g.prompt.front(), ids.bos);
    EXPECT_EQ(g.prompt.back(), ids.newline);
    EXPECT_EQ(std::count(g.prompt.begin(), g.prompt.end(), ids.start_of_turn), 2);
    EXPECT_EQ(std::count(g.prompt.begin(), g.prompt.end(), ids.end_of_turn), 1);

    // Walks the piece ids; at the end a non-looping script stops, while a looping one restarts at
    // loop_to. For the loop case with ids [a,b,c] and loop_to 1: a b c b c … up to 128 ids.
    std::vector<llama_token> expected;
    for (std::size_t i = 0; expected.size() < max_generated_tokens;) {
      if (i == ids.pieces.size()) {
        if (c.script.end != ScriptEnd::loop) break;
        i = c.script.loop_to;
      }
      expected.push_back(ids.pieces[i++]);
    }
    EXPECT_EQ(g.tokens, expected);
    // Checks the helpers' predictions against what llama.cpp actually produced.
    EXPECT_EQ(g.tokens.size(), ombrit::test_models::scripted_token_count(c.script, max_generated_tokens));
    EXPECT_EQ(g.text, ombrit::test_models::scripted_text(c.script, max_generated_tokens));
    // Only looping scripts run into the cap; every other script ends on an end-of-generation
    // token.
    EXPECT_EQ(g.ended, c.script.end != ScriptEnd::loop);
  }
}

TEST_F(LlamaScripted, ExpectedTextsOfTheScripts) {
  // Pins what the scripts render to, independent of llama.cpp.
  const auto all = cases();
  // Indices follow the order of cases(); cases 2 and 7 are not pinned here.
  EXPECT_EQ(ombrit::test_models::scripted_text(all[0].script, 128), "");
  EXPECT_EQ(ombrit::test_models::scripted_text(all[1].script, 128), "Olá, mundo!");
  EXPECT_EQ(ombrit::test_models::scripted_text(all[3].script, 128), "\"Bom dia\"");
  EXPECT_EQ(ombrit::test_models::scripted_text(all[4].script, 128), "Oi\xF0\x9F\x98\x80 tchau");
  std::string loop = " la";
  // " la", then 127 tokens alternating " li" (odd i) and " lo" (even i): 128 tokens in all.
  for (int i = 1; i < 128; ++i) loop += (i % 2 == 1) ? " li" : " lo";
  EXPECT_EQ(ombrit::test_models::scripted_text(all[5].script, 128), loop);
  EXPECT_EQ(ombrit::test_models::scripted_text(all[6].script, 128), " antes depois");
}

TEST(ScriptedGguf, RejectsScriptsItCannotExpress) {
  const auto path = std::filesystem::temp_directory_path() / ("ombrit-invalid-" + std::to_string(getpid()) + ".gguf");
  // A one-piece loop with loop_to 1 is out of range. A runner-up of end_of_turn under an
  // end_of_turn ending, or of piece 0 in a loop to 0, equals the scripted successor. Logits 50 and
  // 0 lie outside the open interval.
  const std::vector<GenerationScript> invalid = {
      {{ScriptPiece::word(" eco"), ScriptPiece::word(" eco")}, ScriptEnd::end_of_turn, 0},  // repeated word
      {{ScriptPiece::byte('a'), ScriptPiece::byte('a')}, ScriptEnd::end_of_turn, 0},        // repeated byte
      {{ScriptPiece::byte('\n')}, ScriptEnd::end_of_turn, 0},                               // the prompt's last token
      {{ScriptPiece::word("a\nb")}, ScriptEnd::end_of_turn, 0},
      {{ScriptPiece::word("")}, ScriptEnd::end_of_turn, 0},
      {{ScriptPiece::control("<end_of_turn>")}, ScriptEnd::end_of_turn, 0},
      {{ScriptPiece::word("<s>")}, ScriptEnd::end_of_turn, 0},
      {{}, ScriptEnd::loop, 0},
      {{ScriptPiece::word(" x")}, ScriptEnd::loop, 1},
      // runner-ups: out of range, the scripted successor itself, logits outside (0, 50)
      {{ScriptPiece::word(" x").with_runner_up(1, 40.0f)}, ScriptEnd::end_of_turn, 0},
      {{ScriptPiece::word(" x").with_runner_up(ScriptPiece::RunnerUp::end_of_turn, 40.0f)}, ScriptEnd::end_of_turn, 0},
      {{ScriptPiece::word(" x").with_runner_up(0, 40.0f)}, ScriptEnd::loop, 0},
      {{ScriptPiece::word(" x").with_runner_up(ScriptPiece::RunnerUp::end_of_turn, 50.0f)}, ScriptEnd::loop, 0},
      {{ScriptPiece::word(" x").with_runner_up(ScriptPiece::RunnerUp::end_of_turn, 0.0f)}, ScriptEnd::loop, 0},
  };
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    SCOPED_TRACE(i);
    // The cast discards the nodiscard result; only the exception type is checked.
    EXPECT_THROW((void)ombrit::test_models::write_scripted_gguf(path, invalid[i]), std::invalid_argument);
  }
  std::filesystem::remove(path);
}

}  // namespace
