// The "[vad] " lines that ombrit-asr writes to standard error, and the one
// function that writes them. Each line ends with a line feed.
#pragma once

#include <string>
#include <string_view>

namespace ombrit::asr {

// The built-in model could not be installed beside the speech model;
// `file_system_error` is the failed step's error text.
[[nodiscard]] std::string vad_not_written_line(std::string_view file_system_error);

// whisper.cpp gave no voice-activity context for the installed file.
[[nodiscard]] std::string vad_not_loaded_line();

// whisper.cpp gave no segment list for the audio of one transcription.
[[nodiscard]] std::string vad_failed_line();

// Writes `line` to standard error whole; a failure to write is ignored.
void write_diagnostic_line(std::string_view line);

}  // namespace ombrit::asr
