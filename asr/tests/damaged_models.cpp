// The table of damaged model files (see damaged_models.h).
#include "damaged_models.h"

#include <ggml.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ombrit::asr::testing {
namespace {

// Reads a host-order int32 through memcpy, so no alignment is needed; the caller must keep at + 4
// within b.
std::int32_t get_i32(const std::string& b, std::size_t at) {
  std::int32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Writes a host-order int32 in place; the same bound applies.
void put_i32(std::string& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

// Offsets of the parts of a generated model (f32 and f16 tensors only).
struct Layout {
  // Header ints follow the 4-byte magic (n_vocab is at 4); the hyper-parameters end at 48, n_mel
  // and n_fft follow, and the mel filters start at 56.
  static constexpr std::size_t n_audio_ctx = 8, n_audio_state = 12, n_audio_head = 16, n_text_ctx = 24,
                               n_text_head = 32, n_mels = 40;
  static constexpr std::size_t ftype = 44, n_mel = 48, n_fft = 52, filters = 56;
  std::size_t vocab_count = 0;
  std::size_t tokens = 0;
  std::size_t tensors = 0;
  // Offsets of one tensor entry: its header (n_dims, name length, type, then the dimensions), its
  // name, its data, and the data's byte count.
  struct Tensor {
    std::size_t header, name, data, data_bytes;
  };
  std::vector<Tensor> table;
};

// Walks the file in order. For n_mel 80 and n_fft 201, the float filters take 80 * 201 * 4 = 64320
// bytes, so the vocabulary count sits at 64376. Each token is a 4-byte length plus its bytes, and
// each tensor takes 4 bytes per element for type 0 and 2 for any other.
Layout layout_of(const std::string& b) {
  Layout l;
  l.vocab_count = Layout::filters + static_cast<std::size_t>(get_i32(b, Layout::n_mel)) *
                                        static_cast<std::size_t>(get_i32(b, Layout::n_fft)) * 4;
  l.tokens = l.vocab_count + 4;
  std::size_t at = l.tokens;
  for (std::int32_t i = 0, n = get_i32(b, l.vocab_count); i < n; ++i) at += 4 + static_cast<std::uint32_t>(get_i32(b, at));
  l.tensors = at;
  while (at < b.size()) {
    const std::int32_t n_dims = get_i32(b, at);
    const std::int32_t name_length = get_i32(b, at + 4);
    const std::int32_t type = get_i32(b, at + 8);
    std::size_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) elements *= static_cast<std::size_t>(get_i32(b, at + 12 + 4 * d));
    const std::size_t name = at + 12 + 4 * static_cast<std::size_t>(n_dims);
    const std::size_t data = name + static_cast<std::size_t>(name_length);
    const std::size_t data_bytes = elements * (type == 0 ? 4 : 2);
    l.table.push_back({at, name, data, data_bytes});
    at = data + data_bytes;
  }
  // The entries must end exactly at the file's end, and there must be at least three of them.
  if (at != b.size() || l.table.size() < 3) throw std::runtime_error("not a generated whisper model");
  return l;
}

}  // namespace

// Builds named variants of a valid model, each paired with the ModelFault the loader is expected
// to report, or nullopt when it should accept. cut keeps a prefix, and with_i32 overwrites one int
// in a copy.
std::vector<DamagedModel> damaged_models(const std::string& model) {
  const Layout l = layout_of(model);
  const Layout::Tensor& first = l.table.front();
  const Layout::Tensor& last = l.table.back();
  std::vector<DamagedModel> out;
  const auto cut = [&](std::string what, std::size_t size, std::optional<ModelFault> fault) {
    out.push_back({std::move(what), model.substr(0, size), fault});
  };
  const auto with_i32 = [&](std::string what, std::size_t at, std::int32_t v, std::optional<ModelFault> fault) {
    std::string b = model;
    put_i32(b, at, v);
    out.push_back({std::move(what), std::move(b), fault});
  };
  using F = ModelFault;

  cut("empty file", 0, F::EndsEarly);
  cut("magic only (\"lmgg\")", 4, F::EndsEarly);
  cut("cut after the hyper-parameters", 48, F::EndsEarly);
  cut("cut after the mel filter sizes", 56, F::EndsEarly);
  cut("cut inside the mel filters", Layout::filters + 1000, F::EndsEarly);
  cut("cut inside the vocabulary", l.tokens + 996, F::EndsEarly);
  // Cutting before or inside the tensor data is expected to read as tensors exceeding the file,
  // not as an early end.
  cut("cut right before the tensors", l.tensors, F::TensorsExceedFile);
  cut("cut inside the first tensor's data", first.data + 100, F::TensorsExceedFile);
  // Fewer bytes than a tensor entry's first three fields end the table, as in the loader.
  cut("cut inside the last tensor's header", last.header + 6, F::MissingTensors);
  // Here the entry's three 12 leading bytes are present but a dimension is cut, so the file ends
  // early; compare the cut at header + 6 above.
  cut("cut inside the last tensor's dimensions", last.header + 13, F::EndsEarly);
  cut("cut inside the last tensor's name", last.name + 3, F::EndsEarly);
  cut("cut inside the last tensor's data", last.data + last.data_bytes / 2, F::EndsEarly);
  cut("one byte short", model.size() - 1, F::EndsEarly);

  with_i32("vocabulary count 2^31-1", l.vocab_count, 0x7FFFFFFF, F::BadVocabulary);
  with_i32("vocabulary count above n_vocab", l.vocab_count, 51866, F::BadVocabulary);
  with_i32("vocabulary count -1", l.vocab_count, -1, F::BadVocabulary);
  with_i32("token length past the end", l.tokens, 0x7FFFFFF0, F::EndsEarly);
  with_i32("audio head count 0", Layout::n_audio_head, 0, F::BadHyperParameter);
  with_i32("text head count 0", Layout::n_text_head, 0, F::BadHyperParameter);
  with_i32("state width not a multiple of the heads", Layout::n_audio_head, 3, F::BadHyperParameter);
  with_i32("audio state unlike text state", Layout::n_audio_state, 32, F::BadHyperParameter);
  // Offset 4 is n_vocab.
  with_i32("n_vocab below the special tokens", 4, 1000, F::BadHyperParameter);
  with_i32("ftype ggml cannot map (4)", Layout::ftype, 4, F::BadHyperParameter);
  with_i32("ftype -1", Layout::ftype, -1, F::BadHyperParameter);
  with_i32("text context 2: too small for a run", Layout::n_text_ctx, 2, F::BadHyperParameter);
  with_i32("text context 2^30: far too much memory", Layout::n_text_ctx, 1 << 30, F::BadHyperParameter);
  with_i32("n_vocab x n_text_ctx beyond an int", Layout::n_text_ctx, 50000, F::BadHyperParameter);
  with_i32("n_mels 20,000", Layout::n_mels, 20000, F::NeedsTooMuchMemory);
  {
    std::string b = model;
    // Both fields change together, so the single-field rules pass and only the memory need fails.
    put_i32(b, Layout::n_audio_ctx, 4000);
    put_i32(b, Layout::n_audio_head, 64);
    out.push_back({"audio context 4000 with 64 heads", std::move(b), F::NeedsTooMuchMemory});
  }
  {  // token 220, " ", becomes "x"
    std::string b = model;
    // This assumes each of the first 220 tokens is one byte long: 220 * 5 = 1100 bytes of length
    // and text, plus 4 for token 220's own length, gives its text byte; the check throws if the
    // assumption fails.
    const std::size_t at = l.tokens + 220 * 5 + 4;
    if (b[at] != ' ') throw std::runtime_error("token 220 is not the blank");
    b[at] = 'x';
    out.push_back({"a vocabulary without the token \" \"", std::move(b), F::BadVocabulary});
  }
  with_i32("an empty vocabulary", l.vocab_count, 0, F::BadVocabulary);
  {
    std::string b = model;
    // Both sizes are zeroed so the filter block is empty.
    put_i32(b, Layout::n_mel, 0);
    put_i32(b, Layout::n_fft, 0);
    out.push_back({"mel filters 0x0", std::move(b), F::BadMelFilters});
  }
  with_i32("mel filters of 100 bins", Layout::n_fft, 100, F::BadMelFilters);
  // Offsets within the entry: +0 n_dims, +4 name length, +8 type, +12 and +16 the first
  // dimensions.
  with_i32("n_dims 0", first.header, 0, F::BadTensorHeader);
  with_i32("n_dims 100", first.header, 100, F::BadTensorHeader);
  with_i32("tensor type -1", first.header + 8, -1, F::BadTensorHeader);
  with_i32("tensor type GGML_TYPE_COUNT", first.header + 8, GGML_TYPE_COUNT, F::BadTensorHeader);
  with_i32("tensor type of a removed ggml type (4)", first.header + 8, 4, F::BadTensorHeader);
  with_i32("name length past the end", first.header + 4, 0x7FFFFFF0, F::EndsEarly);
  with_i32("name length 0", first.header + 4, 0, F::BadTensorHeader);
  with_i32("name of 2000 bytes", first.header + 4, 2000, F::UnknownTensor);
  {  // "encoder.conv2.bias" renamed "encoder.conv1.bias": that one twice, conv2's missing
    std::string b = model;
    // Changing the byte after "encoder.conv" to '1' renames the first occurrence found.
    const std::size_t at = b.find("encoder.conv2.bias");
    b[at + std::strlen("encoder.conv")] = '1';
    out.push_back({"a tensor named twice", std::move(b), F::DuplicateTensor});
  }
  {
    std::string b = model;
    // Capitalizes the first byte of the first tensor's name.
    b[first.name] = 'E';  // "Encoder.positional_embedding"
    out.push_back({"an unknown tensor name", std::move(b), F::UnknownTensor});
  }
  // The loader reads as many bytes as the header's shape holds: the entry's
  // larger extent would run past the end of the file.
  with_i32("an extent that would run the data past the end", first.header + 16, 1 << 24, F::TensorMismatch);
  // Type 1 halves the element size of an f32 tensor, so its shape and data no longer agree.
  with_i32("a tensor of another type size (f16 for f32)", first.header + 8, 1, F::TensorMismatch);
  // Cutting at the last entry's header drops that tensor whole.
  cut("the last tensor missing", last.header, F::MissingTensors);
  // Offset 0 is the magic.
  with_i32("bad magic", 0, 0x67676d6d, F::NotAModel);
  // Accepted: the loader's table ends at fewer than twelve bytes past the last tensor.
  out.push_back({"2 bytes after the last tensor", model + std::string(2, '\x7f'), std::nullopt});
  // Eleven trailing bytes are still too few for an entry's first three fields, so the loader stops
  // reading there.
  out.push_back({"11 bytes after the last tensor", model + std::string(11, '\0'), std::nullopt});
  // Twelve zero bytes read as an entry with n_dims 0, which the "n_dims 0" case above shows is a
  // bad header.
  out.push_back({"12 zero bytes after the last tensor", model + std::string(12, '\0'), F::BadTensorHeader});
  return out;
}

}  // namespace ombrit::asr::testing
