// GGUF model files derived from a written one, for the load tests: the same
// model in parts, as llama.cpp's gguf-split writes them, and the same model
// with as much metadata as a real one. Written with ggml's gguf API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrit::mt::testing {

// Writes the model `source` again as `count` parts named
// "<prefix>-00001-of-<count>.gguf" to "<prefix>-<count>-of-<count>.gguf" (five
// digits each), the way gguf-split lays them out: every key of `source` in the
// first part, "split.no", "split.count" and "split.tensors.count" in each, and
// the tensors dealt out in their order, about as many to each part. Returns
// the parts' paths in order. Throws std::runtime_error when a file cannot be
// read or written, or `count` exceeds the number of tensors.
std::vector<std::filesystem::path> write_gguf_parts(const std::filesystem::path& source,
                                                    const std::string& prefix, std::uint16_t count);

// Writes the model `source` again to `target` with one more key,
// "ombrit.padding": an array of `strings` short strings, which llama.cpp reads
// and ignores. A real model's vocabulary is such an array (Gemma's holds 262,144
// texts); reading it takes llama.cpp a while, the scripted vocabulary's a few
// hundred microseconds. `target` may be `source`. Throws std::runtime_error
// like write_gguf_parts.
void write_gguf_with_padding(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::size_t strings);

}  // namespace ombrit::mt::testing
