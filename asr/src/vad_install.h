// install_vad_model: makes sure a byte-exact copy of the built-in
// voice-activity model lies in the directory "vad" beside the speech model,
// writing it through a temporary file when it is missing or different.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrit::asr {

inline constexpr std::string_view VAD_DIR_NAME = "vad";
inline constexpr std::string_view VAD_FILE_NAME = "silero-v5.1.2.bin";

// ".silero-<16 random hex digits>.tmp": a fresh, unpredictable name for the
// file written before it is renamed over the model.
[[nodiscard]] std::string random_vad_temporary_file_name();

// Supplies candidate names for the temporary file, one per attempt.
using TemporaryNameSource = std::function<std::string()>;

// The model path's parent (empty for a bare file name, meaning the working
// directory), or nothing for a path without one (a root, the empty path).
[[nodiscard]] std::optional<std::filesystem::path> model_directory(
    const std::filesystem::path& model_path);

// The installation without its standard-error line. Yields the installed
// file's path, nothing when the model path has no parent, or the text of the
// file-system error of the failed step ("<system message> (os error <n>)").
//
// An existing file is reused only when it is a regular file (a symbolic link
// at its name is not followed) holding exactly `model`; a "vad" that is a
// link to a directory is read through, but never written through. Otherwise
// "<dir>/vad" is created with its parents and must be a directory itself:
// anything else there, a link included, fails with "File exists". `model` is
// written to a temporary file created new in it under a name from
// `next_temporary_name` (another name is tried while the name is taken;
// nothing that exists is ever opened for writing), synced, and renamed over
// the file, replacing whatever non-directory held the name. A failed write or
// rename removes that temporary file; other files in "vad", leftovers of
// earlier runs included, are never touched.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> try_install_vad_model(
    const std::filesystem::path& model_path, std::span<const std::byte> model,
    const TemporaryNameSource& next_temporary_name = random_vad_temporary_file_name);

// try_install_vad_model with the built-in model and random temporary names; a
// failure writes the "[vad] não gravei o modelo do VAD (…)" line to standard
// error and yields nothing.
[[nodiscard]] std::optional<std::filesystem::path> install_vad_model(
    const std::filesystem::path& model_path);

}  // namespace ombrit::asr
