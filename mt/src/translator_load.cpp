// LocalTranslator::load and the one-time llama.cpp back-end initialisation.
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include "local_translator.h"
#include "messages.h"
#include "ombrit/sidecar/gpu_probe.h"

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

// Metadata query following symbolic links: the type of what `path` names, or
// nothing when the query fails in any way ("not there").
std::optional<mode_t> file_type(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct stat info;
  if (::stat(std::string(path).c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & S_IFMT;
}

// Only a regular file can hold a model, and llama.cpp fails cleanly on a
// directory. Anything else (a FIFO, a device, the protocol pipe itself as
// /dev/stdin) would block llama.cpp's open or feed it the host's requests, so
// it is refused before llama.cpp sees it, as a file that is no model.
bool engine_may_open(mode_t type) { return type == S_IFREG || type == S_IFDIR; }

TranslatorError unavailable(std::string message) {
  return TranslatorError{TranslatorError::Unavailable, std::move(message)};
}

}  // namespace

void ensure_llama_backend() { std::call_once(g_llama_backend, init_llama_backend); }

std::expected<LocalTranslator, TranslatorError> LocalTranslator::load(std::string_view path) {
  llama::ModelParams params;
  params.set_gpu_layers(gpu_layers());
  const std::optional<mode_t> type = file_type(path);
  if (!type) return std::unexpected(unavailable(std::string(messages::MODEL_NOT_DOWNLOADED)));
  ensure_llama_backend();
  if (!engine_may_open(*type)) {
    return std::unexpected(unavailable(messages::at_step(messages::STEP_LOAD_MODEL, llama::NULL_RESULT)));
  }
  auto model = llama::Model::load(path, params);
  if (!model) {
    return std::unexpected(unavailable(messages::at_step(messages::STEP_LOAD_MODEL, model.error().text)));
  }
  return LocalTranslator(std::move(*model));
}

}  // namespace ombrit::mt
