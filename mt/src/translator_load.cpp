// LocalTranslator::load: how the model's files are opened and handed to
// llama.cpp, and the one-time llama.cpp back-end initialisation.
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_translator.h"
#include "messages.h"
#include "ombrit/sidecar/fd_owner.h"
#include "ombrit/sidecar/gpu_probe.h"
#include "ombrit/sidecar/model_file.h"

namespace ombrit::mt {
namespace {

std::once_flag g_llama_backend;

// The logs are silenced before the back end starts, not after: llama.cpp's
// back-end initialisation builds ggml's device registry, whose Vulkan back end
// reports the devices it finds through the log at that moment. The only
// failure of backend_init is a back end initialised already, which nothing
// else does; it is dropped.
void init_llama_backend() {
  llama::silence_logs();
  (void)llama::backend_init();
}

// Metadata query following symbolic links; any failure means "not there".
bool path_exists(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat info;
  return ::stat(std::string(path).c_str(), &info) == 0;
}

// One file of a model, held open while llama.cpp loads it, and the name by
// which llama.cpp reaches it: "/proc/self/fd/N". Opening that name opens the
// very file this descriptor holds, whatever the path names by then, so a FIFO
// or device renamed over the path meanwhile is never opened by llama.cpp
// (it would block on a FIFO, or read the host's requests from the protocol
// pipe). llama.cpp opens and maps the file on its own; the descriptor is
// closed with this object, once llama.cpp has returned.
class ModelFile {
 public:
  // The regular file `path` names (symbolic links followed), opened the way
  // open_regular_file opens it: anything else at the path, at any moment, is
  // never opened. Nothing when the path names no regular file or cannot be
  // opened.
  [[nodiscard]] static std::optional<ModelFile> open(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    FdOwner fd(open_regular_file(std::string(path).c_str()));
    if (fd.get() < 0) return std::nullopt;
    return ModelFile(std::move(fd));
  }

  // Valid while this object lives.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  explicit ModelFile(FdOwner fd) : fd_(std::move(fd)) {
    char buffer[32];
    name_ = descriptor_name(fd_.get(), buffer);
  }
  FdOwner fd_;
  std::string name_;
};

llama::LlamaError null_result() { return llama::LlamaError{std::string(llama::NULL_RESULT)}; }

// A model in parts, `first` holding the part the host named by `path`.
// llama.cpp would derive the other parts' names from the first part's name,
// which "/proc/self/fd/N" is not: loaded by that name, a model in parts always
// fails (llama.cpp finds "split.count" above 1 and no name to derive from), so
// this runs only after such a failure and costs a one-file model nothing.
// The parts' names are derived from `path` exactly as llama.cpp derives them;
// each part is opened like the first and llama.cpp gets all of them by their
// /proc names, in order. NULL_RESULT when the model is not in parts, the name
// does not fit the pattern, or a part is missing or no regular file (llama.cpp
// would have failed on those, or blocked on a FIFO).
std::expected<llama::Model, llama::LlamaError> load_in_parts(std::string_view path, const ModelFile& first,
                                                             const llama::ModelParams& params) {
  const std::uint16_t count = llama::gguf_split_count(first.name());
  const std::optional<std::vector<std::string>> paths = llama::split_paths(path, count);
  if (!paths) return std::unexpected(null_result());
  std::vector<ModelFile> others;
  others.reserve(count - 1);
  std::vector<std::string> names{first.name()};
  for (std::size_t part = 1; part < paths->size(); ++part) {
    std::optional<ModelFile> file = ModelFile::open((*paths)[part]);
    if (!file) return std::unexpected(null_result());
    names.push_back(file->name());
    others.push_back(std::move(*file));
  }
  return llama::Model::load_parts(names, params);
}

TranslatorError unavailable(std::string message) {
  return TranslatorError{TranslatorError::Unavailable, std::move(message)};
}

}  // namespace

void ensure_llama_backend() { std::call_once(g_llama_backend, init_llama_backend); }

// The path is opened right after the existence test, before the back end
// starts (which takes a while on a first load), so that both look at the
// same file as far as the path lets them. A directory or anything else that is no
// regular file is refused without llama.cpp, with the text llama.cpp's
// failure on a directory gives.
std::expected<LocalTranslator, TranslatorError> LocalTranslator::load(std::string_view path) {
  llama::ModelParams params;
  params.set_gpu_layers(gpu_layers());
  if (!path_exists(path)) return std::unexpected(unavailable(std::string(messages::MODEL_NOT_DOWNLOADED)));
  const std::optional<ModelFile> file = ModelFile::open(path);
  ensure_llama_backend();
  std::expected<llama::Model, llama::LlamaError> model = std::unexpected(null_result());
  if (file) {
    model = llama::Model::load(file->name(), params);
    if (!model) model = load_in_parts(path, *file, params);
  }
  if (!model) {
    return std::unexpected(unavailable(messages::at_step(messages::STEP_LOAD_MODEL, model.error().text)));
  }
  return LocalTranslator(std::move(*model));
}

}  // namespace ombrit::mt
