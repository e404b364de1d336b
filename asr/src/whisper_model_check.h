// Checks a whisper.cpp model file (the legacy ggml layout) before whisper.cpp
// loads it, and keeps what it checked. whisper.cpp's loader trusts the file:
// it reads past the end without noticing, allocates by the counts it reads,
// indexes fixed arrays by them and divides by them; a load that fails after
// it allocated the model's weights (at the tensor table) does not free them;
// and a header it accepts can make every later run crash or ask for
// gigabytes. The check reads the file the way the loader will, keeps every
// byte except the tensor data, and refuses a file on which the loader or a
// run would crash, run away with memory, fail only after allocating the
// weights, or load a model that is not whole.
//
// The result, a ModelImage, is what the loader is then given (see
// whisper_binding): the checked bytes from memory and only the tensor data
// from the file, so a file that changes after the check cannot make the
// loader read anything the check did not see.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ombrit::asr {

// Why a model file was refused. The host only ever sees
// EngineError::ContextNotCreated; the kinds tell the cases apart in tests.
enum class ModelFault {
  NotReadable,          // fstat or a read failed
  EndsEarly,            // the file ends inside a field, or a length points past its end
  BadHyperParameter,    // a header value the loader or the runs cannot work with
  BadMelFilters,        // the filter bank is not n_mels x 201
  BadVocabulary,        // the token count is negative or exceeds n_vocab, the token " " is
                        // missing, or the token texts are implausibly large
  TensorsExceedFile,    // the tensors the header calls for cannot fit in the rest of the
                        // file (also a file that ends before its tensor table)
  BadTensorHeader,      // dimension count outside 1..4, a type ggml lacks, an empty name
  UnknownTensor,        // a name the loader does not know
  TensorMismatch,       // a shape, element count or size that disagrees with the header
  DuplicateTensor,      // a tensor named a second time
  MissingTensors,       // the table ends before every tensor appeared
  NotAModel,            // the file does not start with ggml's magic
  NeedsTooMuchMemory,   // the runs would need far more working memory than the largest real model
};

// The eleven header values, in file order.
struct WhisperHeader {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
      n_text_state, n_text_head, n_text_layer, n_mels, ftype;

  // The weight type's ftype without the quantisation version (ftype % 1000).
  [[nodiscard]] std::int32_t base_ftype() const;
};

// The header of whisper's large-v3 model, the largest real layout.
[[nodiscard]] WhisperHeader large_v3_header();

// Working memory, in bytes, that whisper.cpp's recognition state and a run
// on the longest payload the program takes need for a model of this header
// (key/value caches, logits, compute buffers of the four graphs, the mel
// spectrogram), without the weights, which the file itself bounds. An
// estimate from the pinned whisper.cpp, saturating instead of overflowing.
[[nodiscard]] std::uint64_t working_memory_estimate(const WhisperHeader& header);

// The most working memory a model may need: twice what large-v3 needs.
[[nodiscard]] std::uint64_t working_memory_limit();

// The open file as the check began: a size or modification time that differ
// at the end of a load mean its bytes changed under it. Its change time is
// left out: it also moves when the file is renamed over or unlinked, which
// leaves its bytes as they were.
struct FileIdentity {
  off_t size = 0;
  timespec modified{};

  [[nodiscard]] static FileIdentity of(const struct stat& st);
  friend bool operator==(const FileIdentity& a, const FileIdentity& b);
};

// A checked model file as the loader is to read it: the file from offset 0
// to its end, in pieces that are either checked bytes kept in `structure`
// or tensor data still in the file.
struct ModelImage {
  struct Piece {
    std::uint64_t file_offset;  // where the piece lies in the file
    std::uint64_t length;
    bool in_file;               // tensor data: read from the file at load time
    std::uint64_t kept_offset;  // otherwise: where its bytes lie in `structure`
  };
  WhisperHeader header{};
  FileIdentity identity;
  std::string structure;
  std::vector<Piece> pieces;  // in file order, together covering the whole file
};

// Checks the model file open on `fd` (a regular file) with positioned reads;
// the descriptor's offset is left alone. Memory use is bounded by the
// vocabulary cap and the header's working-memory bound, and one bit per
// tensor the header calls for, which must fit in the file.
[[nodiscard]] std::expected<ModelImage, ModelFault> check_whisper_model(int fd);

}  // namespace ombrit::asr
