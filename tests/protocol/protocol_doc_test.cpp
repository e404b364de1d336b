// docs/protocol.md against the programs' own texts.
//
// How it stays honest: the texts are not copied here. The first test reads
// every string literal out of the programs' sources (sidecar/, mt/src/,
// asr/src/, all files found at run time) and requires each one to appear in the
// document. A new error text, a new reply key or a new standard-error line
// therefore fails this test until it is documented, in whatever file it is
// added. Literals that never reach a host (assembler directives, Vulkan symbol
// names, number formatting, errors the binding layers discard) are listed in
// kInternalLiterals with the reason; an entry that no longer occurs in the
// sources fails too, so that list cannot rot into a blanket exception.
//
// Literals only prove the fixed fragments. The second test calls the code's own
// formatting functions with marked arguments and checks that the whole text,
// with the document's placeholder in place of each variable part, is in the
// document: a changed order of the fragments fails there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "llama_errors.h"
#include "messages.h"
#include "ombrit/sidecar/debug_form.h"
#include "ombrit/sidecar/json_reader.h"
#include "ombrit/sidecar/reader.h"
#include "ombrit/sidecar/unicode.h"
#include "timing_log.h"
#include "translator_error.h"
#include "vad_messages.h"
#include "whisper_binding.h"
#include "whisper_local.h"

namespace ombrit {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = OMBRIT_SOURCE_DIR;

// Directories whose code runs inside the two programs.
const char* const kProgramSourceDirs[] = {"sidecar/src", "sidecar/include", "mt/src", "asr/src"};

// Literals of the programs' sources that no host ever sees, with the reason.
const std::map<std::string_view, std::string_view> kInternalLiterals = {
    {"C", "extern \"C\" linkage"},
    {"vkGetInstanceProcAddr", "Vulkan symbol looked up by the GPU probe"},
    {"vkCreateInstance", "Vulkan symbol looked up by the GPU probe"},
    {"vkEnumeratePhysicalDevices", "Vulkan symbol looked up by the GPU probe"},
    {"vkDestroyInstance", "Vulkan symbol looked up by the GPU probe"},
    {"ull", "tail of the JSON literal null"},
    {"rue", "tail of the JSON literal true"},
    {"alse", "tail of the JSON literal false"},
    {"-0.0", "number formatting of the reply writer (no reply holds a fraction)"},
    {".0", "number formatting of the reply writer"},
    {"0.", "number formatting of the reply writer"},
    {"0.0", "number formatting of the reply writer"},
    {"0123456789abcdef", "hex digits of the reply writer's \\u00XX escape"},
    {"\\u{%x}", "printf format of debug_form's escape; documented as \\u{<hex>}"},
    {"\xEF\xBB\xBF", "byte-order mark looked for in generated text"},
    {"\xFE\xFF", "byte-order mark looked for in generated text"},
    {"\xFF\xFE", "byte-order mark looked for in generated text"},
    {"\xEF\xBF\xBD", "U+FFFD replacement character, named as U+FFFD in the document"},
    {"BackendAlreadyInitialized", "llama.cpp binding error that the translator discards"},
    {"Unknown Token Type", "llama.cpp binding error read as a token without text"},
    {"Whisper returned a null pointer.", "whisper.cpp binding error shown only as NullPointer"},
    {"ombrit_asr::engine", "log target of library lines; the sink writes nothing"},
    {"whisper_lang_id: unknown language ''\n",
     "whisper.cpp log line, only measured to keep languages within its log buffer"},
    {"/proc/self/fd/%d", "printf format of an open file's name for an engine; documented as /proc/self/fd/<n>"},
    {"/proc/self/statm", "the program's own memory use, read before a speech model's weights are allocated"},
    {"%llu %llu %llu %llu %llu %llu", "scanf format of /proc/self/statm"},
    {"[library log level ", "note on library log lines; the sink writes nothing"},
    {".section .rodata\n", "assembler directive embedding the voice-activity model"},
    {".global ombrit_embedded_vad_model\n", "assembler directive"},
    {".global ombrit_embedded_vad_model_end\n", "assembler directive"},
    {".type ombrit_embedded_vad_model, @object\n", "assembler directive"},
    {".type ombrit_embedded_vad_model_end, @object\n", "assembler directive"},
    {".size ombrit_embedded_vad_model, ombrit_embedded_vad_model_end - ombrit_embedded_vad_model\n",
     "assembler directive"},
    {".balign 16\n", "assembler directive"},
    {".incbin \"", "assembler directive"},
    {"\"\n", "assembler directive"},
    {"ombrit_embedded_vad_model:\n", "assembler label"},
    {"ombrit_embedded_vad_model_end:\n", "assembler label"},
    {".previous\n", "assembler directive"},
    {"OMBRIT_VAD_MODEL_FILE must name the voice-activity model file", "build-time assertion"},
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string document() {
  static const std::string text = read_file(kSourceDir / "docs" / "protocol.md");
  return text;
}

struct Literal {
  std::string text;  // escapes decoded
  fs::path file;
  int line = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escapes of an ordinary (not raw) literal's body.
std::string decode_escapes(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        unsigned value = 0;
        while (i + 1 < body.size() && hex_value(body[i + 1]) >= 0) value = value * 16 + hex_value(body[++i]);
        out += static_cast<char>(value);
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t k = 0; k < digits && i + 1 < body.size(); ++k) cp = cp * 16 + hex_value(body[++i]);
        unicode::append_utf8(out, cp);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = e - '0';
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
            value = value * 8 + (body[++i] - '0');
          }
          out += static_cast<char>(value);
        } else {
          out += e;  // \\ \" \' \?
        }
    }
  }
  return out;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The string literals of one C++ source file: comments, character literals and
// #include lines are skipped; raw literals are taken as written.
std::vector<Literal> string_literals(const fs::path& file) {
  const std::string src = read_file(file);
  std::vector<Literal> found;
  int line = 1;
  bool line_start = true;  // only white space so far on this line
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      continue;
    }
    if (line_start && c == '#') {
      const std::size_t directive = src.find_first_not_of(" \t", i + 1);
      if (directive != std::string::npos && src.compare(directive, 7, "include") == 0) {
        i = src.find('\n', i) - 1;
        continue;
      }
    }
    if (c != ' ' && c != '\t') line_start = false;
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i) - 1;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const std::size_t end = src.find("*/", i + 2);
      for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
      i = end + 1;
    } else if (c == '\'') {
      std::size_t token = i;
      while (token > 0 && is_identifier_char(src[token - 1])) --token;
      const std::string_view prefix = std::string_view(src).substr(token, i - token);
      if (!prefix.empty() && prefix != "u8" && prefix != "u" && prefix != "U" && prefix != "L") {
        continue;  // a digit separator, as in 1'000
      }
      for (++i; i < src.size() && src[i] != '\''; ++i) i += src[i] == '\\';
    } else if (c == '"') {
      const bool raw = i > 0 && src[i - 1] == 'R';
      if (raw) {
        const std::size_t open = src.find('(', i);
        const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = src.find(close, open);
        found.push_back({src.substr(open + 1, end - open - 1), file, line});
        for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
        i = end + close.size() - 1;
      } else {
        std::size_t end = i + 1;
        while (end < src.size() && src[end] != '"') end += src[end] == '\\' ? 2 : 1;
        found.push_back({decode_escapes(std::string_view(src).substr(i + 1, end - i - 1)), file, line});
        i = end;
      }
    }
  }
  return found;
}

std::vector<Literal> program_literals() {
  std::vector<Literal> all;
  for (const char* dir : kProgramSourceDirs) {
    for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / dir)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
      for (Literal& literal : string_literals(path)) all.push_back(std::move(literal));
    }
  }
  return all;
}

TEST(ProtocolDoc, LexerFindsTheLiteralsOfAKnownFile) {
  // Guards the scan itself: a lexer that lost its way would find too little
  // and let undocumented texts through.
  std::set<std::string> texts;
  for (const Literal& literal : string_literals(kSourceDir / "mt/src/timing_log.cpp")) {
    texts.insert(literal.text);
  }
  EXPECT_TRUE(texts.contains("[mt-local]   \u26A0\uFE0F atingiu o teto de "));
  EXPECT_TRUE(texts.contains(" tokens (não parou no EOG \u2014 possível eco/loop).\n"));
  EXPECT_TRUE(texts.contains("ms\n"));
  EXPECT_FALSE(texts.contains("timing_log.h"));  // #include lines are not texts

  std::set<std::string> json_texts;
  for (const Literal& literal : string_literals(kSourceDir / "sidecar/src/json_reader.cpp")) {
    json_texts.insert(literal.text);
  }
  EXPECT_TRUE(json_texts.contains("control character (\\u0000-\\u001F) found while parsing a string"));
  EXPECT_TRUE(json_texts.contains("recursion limit exceeded"));
}

TEST(ProtocolDoc, EveryTextOfTheProgramsIsDocumented) {
  const std::string doc = document();
  ASSERT_FALSE(doc.empty()) << "cannot read docs/protocol.md";
  const std::vector<Literal> literals = program_literals();
  ASSERT_GT(literals.size(), 100u) << "the source scan found almost nothing";

  std::set<std::string_view> seen;
  for (const Literal& literal : literals) {
    if (kInternalLiterals.contains(literal.text)) {
      seen.insert(kInternalLiterals.find(literal.text)->first);
      continue;
    }
    EXPECT_NE(doc.find(literal.text), std::string::npos)
        << fs::relative(literal.file, kSourceDir).string() << ":" << literal.line << ": the text \""
        << literal.text << "\" is not in docs/protocol.md (document it, or list it as internal here)";
  }
  for (const auto& [text, reason] : kInternalLiterals) {
    EXPECT_TRUE(seen.contains(text)) << "internal literal \"" << text << "\" (" << reason
                                     << ") no longer occurs in the sources; drop it from the list";
  }
}

// `text` with every occurrence of `value` replaced by `placeholder`.
std::string mark(std::string text, std::string_view value, std::string_view placeholder) {
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    text.replace(at, value.size(), placeholder);
    at += placeholder.size();
  }
  return text;
}

TEST(ProtocolDoc, ComposedTextsAppearWithTheirPlaceholders) {
  // Numbers no real text contains stand for the variable parts.
  constexpr int kN = 918273;
  const std::string n = std::to_string(kN);
  const std::string eexist_description = std::strerror(EEXIST);
  const std::string os_error =
      mark(mark(os_error_text(EEXIST), eexist_description, "<description>"), std::to_string(EEXIST), "<code>");

  const std::string expected[] = {
      // Request reader.
      mark(JsonError{"<message>", 1, kN}.display(), n, "<column>"),
      os_error,
      // Unknown command.
      debug_form(std::nullopt),
      debug_form("<name>"),
      // ombrit-mt.
      mt::translator_error_text({mt::TranslatorError::Unavailable, "<message>"}),
      mt::translator_error_text({mt::TranslatorError::Failed, "<message>"}),
      mt::translator_error_text({mt::TranslatorError::Failed, mark(mt::messages::prompt_too_long(kN, 2048), n, "<n>")}),
      mt::translator_error_text({mt::TranslatorError::Failed, mt::messages::prompt_too_long_uncounted(2048)}),
      mt::messages::at_step(mt::messages::STEP_TOKENIZE, mark(mt::llama::nul_byte_text(kN), n, "<i>")),
      mt::llama::decode_error_text(1),
      mt::llama::decode_error_text(-1),
      mark(mt::llama::decode_error_text(kN), n, "<r>"),
      mark(mt::llama::insufficient_space_text(kN), n, "<capacity>"),
      mark(mark(mark(mt::timing_line("<de>", "<para>", kN, kN + 1, kN + 2), n, "<n>"),
                std::to_string(kN + 1), "<g>"),
           std::to_string(kN + 2), "<ms>"),
      mt::cap_line(128),  // the generation cap
      // ombrit-asr.
      asr::asr_error_text({asr::AsrError::Unavailable, "<message>"}),
      asr::asr_error_text({asr::AsrError::Failed, "<message>"}),
      asr::asr_error_text({asr::AsrError::Failed, "full: " + asr::engine_error_text({asr::EngineError::EmptyAudio})}),
      asr::asr_error_text({asr::AsrError::Unavailable,
                           "carregar modelo: " + asr::engine_error_text({asr::EngineError::ContextNotCreated})}),
      asr::asr_error_text({asr::AsrError::Unavailable,
                           "criar estado: " + asr::engine_error_text({asr::EngineError::ContextNotCreated})}),
      mark(asr::engine_error_text({asr::EngineError::NulInText, kN}), n, "<i>"),
      mark(asr::engine_error_text({asr::EngineError::RunFailed, kN}), n, "<code>"),
      asr::vad_not_written_line("<error>"),
      asr::vad_not_loaded_line(),
      asr::vad_failed_line(),
  };
  const std::string doc = document();
  for (const std::string& text : expected) {
    EXPECT_NE(doc.find(text), std::string::npos) << "not in docs/protocol.md: \"" << text << "\"";
  }
}

}  // namespace
}  // namespace ombrit
