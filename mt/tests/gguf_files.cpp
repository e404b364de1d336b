// Rewrites of a GGUF model with ggml's gguf API (see gguf_files.h).
#include "gguf_files.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ombrit::mt::testing {
namespace {

namespace fs = std::filesystem;

// The deleters free each ggml or gguf context when its owner goes out of scope, including when a
// throw leaves a function early.
struct GgmlFree {
  void operator()(ggml_context* context) const { ggml_free(context); }
};
struct GgufFree {
  void operator()(gguf_context* context) const { gguf_free(context); }
};
using GgmlContext = std::unique_ptr<ggml_context, GgmlFree>;
using GgufContext = std::unique_ptr<gguf_context, GgufFree>;

// A whole model: its metadata and its tensors with their data.
struct LoadedGguf {
  // This holds the tensor data that the metadata's tensor entries are looked up in by name. The
  // two are freed together.
  GgmlContext tensors;
  GgufContext metadata;
};

LoadedGguf read_whole(const fs::path& source) {
  ggml_context* tensors = nullptr;
  // With no_alloc set to false, every tensor's data is read into the ggml context that
  // gguf_init_from_file stores in tensors.
  GgufContext metadata(gguf_init_from_file(source.c_str(), gguf_init_params{/*no_alloc=*/false, &tensors}));
  if (!metadata) throw std::runtime_error("gguf: cannot read " + source.string());
  return LoadedGguf{GgmlContext(tensors), std::move(metadata)};
}

void write(const gguf_context* metadata, const fs::path& target) {
  // The false argument writes the tensor data as well as the metadata.
  if (!gguf_write_to_file(metadata, target.c_str(), false)) {
    throw std::runtime_error("gguf: cannot write " + target.string());
  }
}

// Tensors [begin, end) of `model`, with their data, in their order.
void add_tensors(gguf_context* out, const LoadedGguf& model, std::int64_t begin, std::int64_t end) {
  for (std::int64_t i = begin; i < end; ++i) {
    // Each tensor is looked up by name in the loaded context, in the order the source file lists
    // them.
    gguf_add_tensor(out, ggml_get_tensor(model.tensors.get(), gguf_get_tensor_name(model.metadata.get(), i)));
  }
}

}  // namespace

std::vector<fs::path> write_gguf_parts(const fs::path& source, const std::string& prefix,
                                       std::uint16_t count) {
  const LoadedGguf model = read_whole(source);
  const std::int64_t n_tensors = gguf_get_n_tensors(model.metadata.get());
  // Every part must get at least one tensor. A count of zero, or more parts than tensors, throws
  // before any file is written.
  if (count < 1 || count > n_tensors) throw std::runtime_error("gguf: more parts than tensors");
  std::vector<fs::path> paths;
  for (std::uint16_t part = 0; part < count; ++part) {
    GgufContext out(gguf_init_empty());
    // Only the first part gets the source's keys. Every part gets the three split keys, with
    // split.no counting from 0 while the file names count from 1.
    if (part == 0) gguf_set_kv(out.get(), model.metadata.get());
    gguf_set_val_u16(out.get(), "split.no", part);
    gguf_set_val_u16(out.get(), "split.count", count);
    gguf_set_val_i32(out.get(), "split.tensors.count", static_cast<std::int32_t>(n_tensors));
    // Integer division spreads the tensors evenly: 5 tensors in 2 parts gives the ranges [0,2) and
    // [2,5).
    add_tensors(out.get(), model, n_tensors * part / count, n_tensors * (part + 1) / count);
    char suffix[32];
    // For example, prefix "m" with part 0 of 2 gives "m-00001-of-00002.gguf".
    std::snprintf(suffix, sizeof suffix, "-%05d-of-%05d.gguf", part + 1, static_cast<int>(count));
    paths.emplace_back(prefix + suffix);
    // If a later write throws, the parts already written stay on disk.
    write(out.get(), paths.back());
  }
  return paths;
}

void write_gguf_with_padding(const fs::path& source, const fs::path& target, std::size_t strings) {
  // The whole source is in memory before target is written, which is why target may name the same
  // file as source.
  const LoadedGguf model = read_whole(source);
  GgufContext out(gguf_init_empty());
  gguf_set_kv(out.get(), model.metadata.get());
  std::vector<std::string> texts;
  texts.reserve(strings);
  for (std::size_t i = 0; i < strings; ++i) texts.push_back("p" + std::to_string(i));
  std::vector<const char*> c_texts;
  c_texts.reserve(strings);
  // c_texts points into texts, which is complete before any pointer is taken and is not changed
  // until gguf_set_arr_str has run.
  for (const std::string& text : texts) c_texts.push_back(text.c_str());
  gguf_set_arr_str(out.get(), "ombrit.padding", c_texts.data(), c_texts.size());
  add_tensors(out.get(), model, 0, gguf_get_n_tensors(model.metadata.get()));
  write(out.get(), target);
}

}  // namespace ombrit::mt::testing
