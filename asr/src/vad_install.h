// install_vad_model: makes sure a byte-exact copy of the built-in
// voice-activity model lies in the directory "vad" beside the speech model,
// writing it through a temporary file when it is missing or different.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrit::asr {

inline constexpr std::string_view VAD_DIR_NAME = "vad";
inline constexpr std::string_view VAD_FILE_NAME = "silero-v5.1.2.bin";

// ".silero-<pid>.tmp": the file written before it is renamed over the model.
[[nodiscard]] std::string vad_temporary_file_name(long pid);

// The model path's parent (empty for a bare file name, meaning the working
// directory), or nothing for a path without one (a root, the empty path).
[[nodiscard]] std::optional<std::filesystem::path> model_directory(
    const std::filesystem::path& model_path);

// The installation without its standard-error line. Yields the installed
// file's path, nothing when the model path has no parent, or the text of the
// file-system error of the failed step ("<system message> (os error <n>)").
// An existing file is reused when it holds exactly `model`; otherwise
// "<dir>/vad" is created with its parents, `model` is written to
// "<dir>/vad/.silero-<pid>.tmp" and that is renamed over the file. A failed
// step leaves behind what it had made (the directory, a partial temporary).
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> try_install_vad_model(
    const std::filesystem::path& model_path, std::span<const std::byte> model, long pid);

// try_install_vad_model with the built-in model and this process's id; a
// failure writes the "[vad] não gravei o modelo do VAD (…)" line to standard
// error and yields nothing.
[[nodiscard]] std::optional<std::filesystem::path> install_vad_model(
    const std::filesystem::path& model_path);

}  // namespace ombrit::asr
