// Damaged copies of a generated whisper model, for the model file check and
// for the program: truncations at each part of the layout and single changed
// fields, each with the fault the check reports, and a few copies with bytes
// after the last tensor that whisper.cpp's loader ignores.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "whisper_model_check.h"

namespace ombrit::asr::testing {

struct DamagedModel {
  std::string what;
  std::string bytes;
  // The check's verdict; nullopt: the check passes the file (the loader
  // then loads it).
  std::optional<ModelFault> fault;
};

// Damaged copies of `model`, the bytes of a model written by
// test_models::write_whisper_model.
[[nodiscard]] std::vector<DamagedModel> damaged_models(const std::string& model);

}  // namespace ombrit::asr::testing
