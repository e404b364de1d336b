// Runs ombrit-asr through the shared child-process harness, and makes test inputs.
#include "asr_process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "child_process.h"
#include "ombrit/test_models/whisper_model.h"

namespace ombrit::asr::testing {
namespace fs = std::filesystem;

// WIFEXITED is checked first because a run ended by a signal has no exit status, and WEXITSTATUS
// alone would misread its wait status.
bool RunResult::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

bool RunResult::killed_by(int signal) const {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal;
}

std::vector<std::string> RunResult::lines() const { return ombrit::testing::split_lines(out); }

RunResult run_asr(const RunOptions& options) {
  ombrit::testing::ChildOptions child;
  // The test machine's devices stay out of the run unless the test asks for them.
  child.env = {{"OMBRIT_DISABLE_GPU", "1"}, {"GGML_VK_VISIBLE_DEVICES", std::nullopt}};
  // The test's own entries follow the two defaults, so a test that names OMBRIT_DISABLE_GPU or
  // GGML_VK_VISIBLE_DEVICES adds a later entry for that variable.
  child.env.insert(child.env.end(), options.env.begin(), options.env.end());
  child.cwd = options.cwd;
  child.close_stdout = options.close_stdout_early;
  child.closed_descriptors = options.closed_descriptors;
  child.limits = options.limits;
  child.stages = options.stages;
  child.timeout = options.timeout;
  child.uid = options.uid;
  // The group id is the same number as the user id: uid 65534 also runs as group 65534.
  if (options.uid) child.gid = *options.uid;
  child.processors = options.processors;
  const std::string binary = options.binary.empty() ? std::string(OMBRIT_ASR_BINARY) : options.binary.string();
  ombrit::testing::ChildResult result = ombrit::testing::run_child({binary}, options.input, child);
  return {std::move(result.out), std::move(result.err), result.wait_status, result.timed_out};
}

// `more` is placed after the "modelo" member inside the braces, so it must begin with a comma;
// with R"(,"idioma":"pt")" the line reads
// {"cmd":"carregar","modelo":"/x/model.bin","idioma":"pt"}.
std::string carregar(const fs::path& model, const std::string& more) {
  return request(R"("cmd":"carregar","modelo":)" + json_string(model.string()) + more);
}

std::string transcrever(const std::string& pcm) { return request(R"("cmd":"transcrever")", pcm); }

// Only the quote, the backslash and bytes below 0x20 are escaped; every other byte, including
// UTF-8 sequences and 0x7F, is copied as it is.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string request(const std::string& fields, const std::string& payload) {
  std::string line = "{" + fields;
  // An empty payload gets no "bytes" member at all, so transcrever("") sends a request without it;
  // "abcd" gives {"cmd":"transcrever","bytes":4} and then the four bytes after the line feed.
  if (!payload.empty()) line += ",\"bytes\":" + std::to_string(payload.size());
  return line + "}\n" + payload;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "ombrit-asr-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in the string's own buffer; if it fails, the path keeps
  // the pattern and the test goes on with the failure recorded.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have left a directory without permissions behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file;
}

namespace {

void open_to_all(const fs::path& file) {
  std::error_code ec;
  // The mode is replaced with 0755, not added to, so a child run under another user id such as
  // 65534 can read the file and traverse to it.
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
}

}  // namespace

fs::path write_random_model(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  test_models::write_whisper_model(file, {});
  open_to_all(file);
  return file;
}

fs::path write_repeating_model(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  test_models::WhisperModelOptions options;
  options.repeating_word = " olá";
  test_models::write_whisper_model(file, options);
  open_to_all(file);
  return file;
}

fs::path copy_into(const fs::path& dir, const fs::path& file) {
  const fs::path copy = dir / file.filename();
  std::error_code ec;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << file << ": " << ec.message();
  open_to_all(copy);
  return copy;
}

std::string spoken_sentence_pcm() {
  // The static lambda makes the fixture once per test process; a failure stores an empty string,
  // and later calls get that empty string without trying again.
  static const std::string pcm = [] {
    ScratchDir dir;
    const fs::path wav = dir.path() / "speech.wav";
    const fs::path raw = dir.path() / "speech.raw";
    const std::string speak = std::string(OMBRIT_ESPEAK_NG) + " -v pt-br -w '" + wav.string() +
                              "' 'O rato roeu a roupa do rei de Roma, e a rainha resolveu remendar.'";
    const std::string convert = std::string(OMBRIT_SOX) + " '" + wav.string() +
                                "' -t raw -r 16000 -c 1 -b 16 -e signed-integer -L '" + raw.string() + "'";
    // A tool path that is empty or ends in NOTFOUND counts as absent.
    const auto missing = [](std::string_view tool) { return tool.empty() || tool.ends_with("NOTFOUND"); };
    if (missing(OMBRIT_ESPEAK_NG) || missing(OMBRIT_SOX)) {
      ADD_FAILURE() << "espeak-ng and sox are needed to make the speech fixture";
      return std::string();
    }
    // Each path is wrapped in single quotes for the shell; either command returning nonzero fails
    // the fixture.
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) {
      ADD_FAILURE() << "could not make the speech fixture: " << speak << " / " << convert;
      return std::string();
    }
    return read_file(raw);
  }();
  return pcm;
}

std::string silence_pcm(double seconds) {
  // There are two zero bytes per sample at 16000 samples a second, with the sample count
  // truncated: 0.05 s gives 800 samples, or 1600 bytes.
  return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0');
}

}  // namespace ombrit::asr::testing
