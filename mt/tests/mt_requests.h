// Request and reply lines of ombrit-mt as the end-to-end tests write and
// expect them: compact JSON, keys in the writer's order, each ended by a line feed.
#pragma once

#include <filesystem>
#include <string>

#include "ombrit/sidecar/json_value.h"
#include "ombrit/sidecar/json_writer.h"

namespace ombrit::mt::testing {

inline std::string line(const JsonValue& value) {
  std::string text;
  append_json(text, value);
  return text + "\n";
}

inline std::string carregar(const std::filesystem::path& path) {
  return line(JsonValue::object({{"cmd", "carregar"}, {"modelo", JsonValue(path.string())}}));
}

inline std::string traduzir(const std::string& texto, const std::string& de = "pt",
                            const std::string& para = "en") {
  return line(JsonValue::object(
      {{"cmd", "traduzir"}, {"texto", JsonValue(texto)}, {"de", JsonValue(de)}, {"para", JsonValue(para)}}));
}

inline std::string ok_text(const std::string& texto) {
  return line(JsonValue::object({{"ok", true}, {"texto", JsonValue(texto)}}));
}

inline std::string error_reply(const std::string& erro) {
  return line(JsonValue::object({{"erro", JsonValue(erro)}, {"ok", false}}));
}

}  // namespace ombrit::mt::testing
