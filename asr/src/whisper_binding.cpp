// whisper.cpp calls of ombrit-asr, each turned into a value or an EngineError.
#include "whisper_binding.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "asr_unicode.h"
#include "fd_owner.h"
#include "whisper_model_check.h"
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
// arguments it then reads are garbage, and the process may crash. The
// voice-activity loader logs the path it is given first thing, and a run
// logs a language it does not know, so no text that would make such a line
// too long is handed to them. The lengths are those of these lines without
// the text. (The speech model is handed over as an open file, so its path
// never reaches whisper.cpp.)
constexpr std::size_t kWhisperLogLineBytes = 1024;
constexpr std::size_t kVadLogTextBytes =
    sizeof("whisper_vad_init_from_file_with_params: failed to open VAD model ''\n") - 1;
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

// whisper.cpp's model loader callbacks over a descriptor, read from its
// current offset. eof() turns true once a read met the end of the file, as
// the loader's own std::ifstream reader does: it ends the tensor table there.
struct DescriptorLoader {
  int fd;
  bool eof = false;
  bool failed = false;  // a read error: whatever whisper.cpp built is not the file

  static std::size_t read(void* self, void* out, std::size_t size) {
    auto& loader = *static_cast<DescriptorLoader*>(self);
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size && !loader.eof && !loader.failed) {
      const ssize_t n = ::read(loader.fd, bytes + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        loader.eof = true;
      } else if (errno != EINTR) {
        loader.failed = true;
      }
    }
    return done;
  }
  static bool at_eof(void* self) {
    const auto& loader = *static_cast<const DescriptorLoader*>(self);
    return loader.eof || loader.failed;
  }
  // The descriptor belongs to init_context_from_file, which closes it.
  static void close(void*) {}
};

}  // namespace

std::expected<SharedContext, EngineError> init_context_from_file(
    std::string_view path, const whisper_context_params& params) {
  auto c_path = nul_terminated_copy(path);
  if (!c_path) return std::unexpected(c_path.error());
  // Only a regular file is opened at all: opening a device can act on it. The
  // open is non-blocking and the type is checked again on the descriptor, so
  // a FIFO put in place meanwhile neither blocks nor gets read.
  struct stat st {};
  if (::stat(c_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(EngineError{EngineError::ContextNotCreated});
  }
  const FdOwner file(::open(c_path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(EngineError{EngineError::ContextNotCreated});
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(EngineError{EngineError::ContextNotCreated});
  }
  if (!check_whisper_model(file.get())) return std::unexpected(EngineError{EngineError::ContextNotCreated});
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(EngineError{EngineError::ContextNotCreated});

  DescriptorLoader source{file.get()};
  whisper_model_loader loader{&source, &DescriptorLoader::read, &DescriptorLoader::at_eof,
                              &DescriptorLoader::close};
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  if (context == nullptr) return std::unexpected(EngineError{EngineError::ContextNotCreated});
  SharedContext shared(context, ContextDeleter{});
  if (source.failed) return std::unexpected(EngineError{EngineError::ContextNotCreated});
  return shared;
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

std::expected<VadContextOwner, EngineError> init_vad_context_from_file(std::string_view path) {
  auto c_path = nul_terminated_copy(path);
  if (!c_path) return std::unexpected(c_path.error());
  if (!whisper_can_log(path, kVadLogTextBytes)) {
    return std::unexpected(EngineError{EngineError::NoResult});
  }
  VadContextOwner context(whisper_vad_init_from_file_with_params(c_path->c_str(), vad_context_params()));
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
