// Checks a whisper.cpp model file (the legacy ggml layout) before whisper.cpp
// loads it. whisper.cpp's loader trusts the file: it reads past the end
// without noticing, allocates by the counts it reads, indexes fixed arrays by
// them and divides by them; and a load that fails after it allocated the
// model's weights (at the tensor table) does not free them. The check reads
// the header, the mel filter sizes, the vocabulary lengths and the tensor
// table the way the loader will, skips every block of data, and refuses a
// file on which the loader would crash, run away with memory, fail only
// after allocating the weights, or load a model that is not whole. Only a
// wrong magic, which the loader refuses before anything else, is left to it.
#pragma once

#include <cstdint>
#include <expected>

namespace ombrit::asr {

// Why a model file was refused. The host only ever sees
// EngineError::ContextNotCreated; the kinds tell the cases apart in tests.
enum class ModelFault {
  NotReadable,          // fstat or a read failed
  EndsEarly,            // the file ends inside a field, or a length points past its end
  BadHyperParameter,    // a header value the loader or the runs cannot work with
  BadMelFilters,        // the filter bank is not n_mels x 201
  BadVocabulary,        // the token count is negative or exceeds n_vocab
  TensorsExceedFile,    // the tensors the header calls for cannot fit in the rest of the
                        // file (also a file that ends before its tensor table)
  BadTensorHeader,      // dimension count outside 1..4, a type ggml lacks, an empty name
  UnknownTensor,        // a name the loader does not know
  TensorMismatch,       // a shape, element count or size that disagrees with the header
  DuplicateTensor,      // a tensor named a second time
  MissingTensors,       // the table ends before every tensor appeared
};

// Checks the model file open on `fd` (a regular file) with positioned reads;
// the descriptor's offset is left alone. Memory use does not depend on the
// file's counts beyond one bit per tensor the header calls for, and those
// must fit in the file.
[[nodiscard]] std::expected<void, ModelFault> check_whisper_model(int fd);

}  // namespace ombrit::asr
