// whisper.cpp calls of ombrit-asr, each turned into a value or an EngineError.
#include "whisper_binding.h"

#include <fcntl.h>
#include <ggml-backend.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "asr_unicode.h"
#include "whisper_model_check.h"
#include "ombrit/sidecar/fd_owner.h"
#include "ombrit/sidecar/model_file.h"
#include "ombrit/sidecar/process_guard.h"

namespace ombrit::asr {

void install_fault_handlers() {
  ggml_set_abort_callback(write_engine_fault_line);
  restore_default_terminate_handler();
}

std::string engine_error_text(const EngineError& error) {
  switch (error.kind) {
    case EngineError::ContextNotCreated:
      return "Failed to create a new whisper context.";
    case EngineError::NulInText:
      return "A null byte was detected in a user-provided string. Index: " +
             std::to_string(error.detail);
    case EngineError::EmptyAudio:
      return "Input sample buffer was empty.";
    case EngineError::RunFailed:
      return "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(error.detail);
    case EngineError::NoResult:
      return "Whisper returned a null pointer.";
  }
  return {};
}

std::expected<std::string, EngineError> nul_terminated_copy(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        EngineError{EngineError::NulInText, static_cast<std::int64_t>(nul)});
  }
  return std::string(text);
}

namespace {

// whisper.cpp formats each log line into a 1024-byte buffer and, for a
// longer line, formats again from the va_list the first attempt used up: the
// arguments it then reads are garbage, and the process may crash. A run logs
// a language it does not know, so no language that would make that line too
// long is handed over; the length is that of the line without the language.
// (No path reaches whisper.cpp: both models are handed over as bytes.)
constexpr std::size_t kWhisperLogLineBytes = 1024;
constexpr std::size_t kLanguageLogTextBytes =
    sizeof("whisper_lang_id: unknown language ''\n") - 1;

bool whisper_can_log(std::string_view text, std::size_t line_bytes_without_text) {
  return line_bytes_without_text + text.size() < kWhisperLogLineBytes;
}

}  // namespace

void fit_language_to_whisper_log(std::string& language) {
  if (whisper_can_log(language, kLanguageLogTextBytes)) return;
  std::size_t keep = kWhisperLogLineBytes - 1 - kLanguageLogTextBytes;
  while (keep > 0 && (static_cast<unsigned char>(language[keep]) & 0xC0) == 0x80) --keep;
  language.resize(keep);
}

whisper_context_params recognition_context_params(bool use_gpu) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = 0x8000000;
  return params;
}

namespace {

// whisper.cpp's model loader over a checked model file: the bytes the check
// kept come from memory, only tensor data from the file, at the offsets the
// check found. eof() turns true once a read asked for more than the image
// holds, as the loader's own std::ifstream reader does: it ends the tensor
// table there. A short read of tensor data means the file was cut since the
// check: the rest of the tensor data is then served as zeros, without
// touching the file again, so that whisper.cpp finishes its load (a load it
// abandons after allocating the weights never frees them) and the context
// it returns is freed and refused.
struct ImageLoader {
  const ModelImage& image;
  int fd;
  std::size_t piece = 0;       // the piece the next byte comes from
  std::uint64_t in_piece = 0;  // and its offset in that piece
  bool eof = false;
  bool failed = false;

  bool finished() const { return piece == image.pieces.size(); }

  static std::size_t read(void* self, void* out, std::size_t size) {
    auto& loader = *static_cast<ImageLoader*>(self);
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size && !loader.finished()) {
      const ModelImage::Piece& p = loader.image.pieces[loader.piece];
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, p.length - loader.in_piece));
      if (!p.in_file) {
        std::memcpy(bytes + done, loader.image.structure.data() + p.kept_offset + loader.in_piece, n);
      } else if (loader.failed || !read_exactly(loader.fd, bytes + done, n, p.file_offset + loader.in_piece)) {
        loader.failed = true;
        std::memset(bytes + done, 0, n);
      }
      done += n;
      loader.in_piece += n;
      if (loader.in_piece == p.length) {
        ++loader.piece;
        loader.in_piece = 0;
      }
    }
    if (done < size) loader.eof = true;
    return done;
  }
  static bool at_eof(void* self) { return static_cast<const ImageLoader*>(self)->eof; }
  // The descriptor belongs to the CheckedModel, which closes it.
  static void close(void*) {}

  static bool read_exactly(int fd, char* out, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
      const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }
};

// The GPU device whisper.cpp picks for `params` (the gpu_device-th device of
// GPU or integrated-GPU type), or none when it will run on the CPU.
ggml_backend_dev_t recognition_gpu_device(const whisper_context_params& params) {
  if (!params.use_gpu) return nullptr;
  int seen = 0;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    if (seen++ == params.gpu_device) return dev;
  }
  return nullptr;
}

// An all-f32 model keeps its convolution weights in f32, and ggml's CPU
// back end computes the encoder's convolution (im2col to f16) only from f16
// weights: it aborts at the first run. Such a model is accepted only where
// whisper.cpp puts the weights on a device that computes that step.
bool f32_model_runs(const WhisperHeader& header, const whisper_context_params& params) {
  ggml_backend_dev_t dev = recognition_gpu_device(params);
  if (dev == nullptr) return false;
  const ggml_init_params init{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(init);
  if (ctx == nullptr) return false;
  ggml_tensor* weights = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, header.n_mels, header.n_audio_state);
  ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * static_cast<std::int64_t>(header.n_audio_ctx),
                                        header.n_mels);
  ggml_tensor* columns = ggml_im2col(ctx, weights, mel, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F16);
  const bool supported = ggml_backend_dev_supports_op(dev, columns);
  ggml_free(ctx);
  return supported;
}

// whisper.cpp allocates all the weights at once and, when that fails, goes
// on with no buffer and aborts; a recognition state it cannot allocate takes
// it through a clean-up of fields it has not set yet. The file bounds the
// weights, but a sparse file is large at no cost: a model whose weights
// cannot be had is refused. They must fit in the memory the system has at
// all (RAM and swap: the kernel refuses a larger allocation), and, with the
// working memory its header implies, in what the host's address-space and
// data limits leave this process.
bool model_fits_in_memory(const ModelImage& image) {
  std::uint64_t weights = 0;
  for (const ModelImage::Piece& p : image.pieces) {
    if (p.in_file) weights += p.length;
  }
  const std::uint64_t needed = weights + working_memory_estimate(image.header);
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    const std::uint64_t total = (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
    if (weights > total) return false;
  }
  // Pages of this process now: all of its address space, and its data.
  std::uint64_t size_pages = 0;
  std::uint64_t data_pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data) == 6) {
      size_pages = size;
      data_pages = data;
    }
    std::fclose(statm);
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const auto fits_under = [&](int resource, std::uint64_t used) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return used <= limit.rlim_cur && needed <= limit.rlim_cur - used;
  };
  return fits_under(RLIMIT_AS, size_pages * page) && fits_under(RLIMIT_DATA, data_pages * page);
}

bool same_file(int fd, const FileIdentity& identity) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && FileIdentity::of(st) == identity;
}

}  // namespace

std::expected<CheckedModel, EngineError> open_checked_model(std::string_view path,
                                                           const whisper_context_params& params) {
  auto c_path = nul_terminated_copy(path);
  if (!c_path) return std::unexpected(c_path.error());
  const EngineError refused{EngineError::ContextNotCreated};
  // Only a regular file is opened at all: a FIFO at the path would block,
  // opening a device can act on it, and the path may change at any moment.
  FdOwner file(open_regular_file(c_path->c_str()));
  if (file.get() < 0) return std::unexpected(refused);
  auto image = check_whisper_model(file.get());
  if (!image) return std::unexpected(refused);
  if (image->header.base_ftype() == GGML_FTYPE_ALL_F32 && !f32_model_runs(image->header, params)) {
    return std::unexpected(refused);
  }
  if (!model_fits_in_memory(*image)) return std::unexpected(refused);
  return CheckedModel{std::move(file), std::move(*image)};
}

std::expected<SharedContext, EngineError> load_checked_model(const CheckedModel& model,
                                                            const whisper_context_params& params) {
  const EngineError refused{EngineError::ContextNotCreated};
  ImageLoader source{model.image, model.file.get()};
  whisper_model_loader loader{&source, &ImageLoader::read, &ImageLoader::at_eof, &ImageLoader::close};
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  if (context == nullptr) return std::unexpected(refused);
  SharedContext shared(context, ContextDeleter{});
  // The loader must have taken the whole image, every tensor read in full,
  // from a file that is still the one checked.
  if (source.failed || !source.finished() || !same_file(model.file.get(), model.image.identity)) {
    return std::unexpected(refused);
  }
  return shared;
}

std::expected<SharedContext, EngineError> init_context_from_file(
    std::string_view path, const whisper_context_params& params) {
  auto model = open_checked_model(path, params);
  if (!model) return std::unexpected(model.error());
  return load_checked_model(*model, params);
}

std::expected<RecognitionState, EngineError> init_recognition_state(const SharedContext& context) {
  StateOwner state(whisper_init_state(context.get()));
  if (!state) return std::unexpected(EngineError{EngineError::ContextNotCreated});
  return RecognitionState(context, std::move(state));
}

whisper_vad_context_params vad_context_params() {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = VAD_THREADS;
  params.use_gpu = false;
  params.gpu_device = 0;
  return params;
}

std::expected<VadContextOwner, EngineError> init_vad_context_from_memory(std::span<const std::byte> model) {
  struct MemoryLoader {
    std::span<const std::byte> rest;
    bool eof = false;
    static std::size_t read(void* self, void* out, std::size_t size) {
      auto& loader = *static_cast<MemoryLoader*>(self);
      const std::size_t n = std::min(size, loader.rest.size());
      std::memcpy(out, loader.rest.data(), n);
      loader.rest = loader.rest.subspan(n);
      if (n < size) loader.eof = true;
      return n;
    }
    static bool at_eof(void* self) { return static_cast<MemoryLoader*>(self)->eof; }
    static void close(void*) {}
  };
  MemoryLoader source{model};
  whisper_model_loader loader{&source, &MemoryLoader::read, &MemoryLoader::at_eof, &MemoryLoader::close};
  VadContextOwner context(whisper_vad_init_with_params(&loader, vad_context_params()));
  if (!context) return std::unexpected(EngineError{EngineError::NoResult});
  return context;
}

std::expected<VadSegmentsOwner, EngineError> vad_segments_from_samples(
    whisper_vad_context* context, const whisper_vad_params& params, std::span<const float> samples) {
  VadSegmentsOwner segments(whisper_vad_segments_from_samples(
      context, params, samples.data(), static_cast<int>(samples.size())));
  if (!segments) return std::unexpected(EngineError{EngineError::NoResult});
  return segments;
}

int vad_segment_count(whisper_vad_segments* segments) {
  return whisper_vad_segments_n_segments(segments);
}

float vad_segment_start(whisper_vad_segments* segments, int i) {
  return whisper_vad_segments_get_segment_t0(segments, i);
}

float vad_segment_end(whisper_vad_segments* segments, int i) {
  return whisper_vad_segments_get_segment_t1(segments, i);
}

std::optional<unsigned> available_processors() {
  struct CpuSetDeleter {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  // The kernel refuses (EINVAL) a mask smaller than the processors it knows,
  // which can exceed CPU_SETSIZE: grow the mask until the call accepts it.
  for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetDeleter> set(CPU_ALLOC(capacity));
    if (!set) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      if (count <= 0) return std::nullopt;
      return static_cast<unsigned>(count);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

int decode_threads(std::optional<unsigned> processors) {
  if (!processors) return MIN_DECODE_THREADS;
  const unsigned others = *processors == 0 ? 0 : *processors - 1;
  if (others < static_cast<unsigned>(MIN_DECODE_THREADS)) return MIN_DECODE_THREADS;
  if (others > static_cast<unsigned>(MAX_DECODE_THREADS)) return MAX_DECODE_THREADS;
  return static_cast<int>(others);
}

whisper_full_params full_run_params(const char* language, int n_threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = n_threads;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.temperature_inc = 0.0f;
  params.language = language;
  return params;
}

std::expected<void, EngineError> run_full(const RecognitionState& state,
                                          const whisper_full_params& params,
                                          std::span<const float> samples) {
  if (samples.empty()) return std::unexpected(EngineError{EngineError::EmptyAudio});
  const int code = whisper_full_with_state(state.context(), state.state(), params, samples.data(),
                                           static_cast<int>(samples.size()));
  if (code != 0) return std::unexpected(EngineError{EngineError::RunFailed, code});
  return {};
}

int segment_count(const RecognitionState& state) {
  return whisper_full_n_segments_from_state(state.state());
}

std::optional<std::string> segment_text(const RecognitionState& state, int i) {
  const char* text = whisper_full_get_segment_text_from_state(state.state(), i);
  if (text == nullptr) return std::nullopt;
  return decode_utf8_lossy(std::string_view(text, std::strlen(text)));
}

}  // namespace ombrit::asr
