// BackendDevice records -> the device objects of the "dispositivos" reply.
#include "device_list.h"

#include <string_view>
#include <utility>

namespace ombrit::mt {
namespace {

// Cpu and Unknown both fall to "outro". device_json drops Cpu first, so in a listing only Unknown
// and any other value gets this word.
std::string_view kind_word(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Accelerator:
      return "acelerador";
    case DeviceKind::Gpu:
      return "dedicada";
    case DeviceKind::IntegratedGpu:
      return "integrada";
    default:
      return "outro";
  }
}

}  // namespace

// ggml's numbering differs from DeviceKind's own values, so the mapping uses explicit cases and
// never a cast. For example ggml 1 (GPU) gives Gpu, whose enum value is 2, and ggml 3 gives
// Accelerator, value 1.
DeviceKind device_kind_from_ggml_type(int ggml_type) {
  switch (ggml_type) {
    case 0:
      return DeviceKind::Cpu;
    case 1:
      return DeviceKind::Gpu;
    case 2:
      return DeviceKind::IntegratedGpu;
    case 3:
      return DeviceKind::Accelerator;
    default:
      return DeviceKind::Unknown;
  }
}

std::optional<JsonValue> device_json(const BackendDevice& device) {
  if (device.kind == DeviceKind::Cpu) return std::nullopt;
  // The shift truncates to whole MiB, so 1,610,612,736 bytes give 1536 and 1,048,575 bytes give 0.
  return JsonValue::object({
      {"nome", JsonValue(device.name)},
      {"descricao", JsonValue(device.description)},
      {"backend", JsonValue(device.backend)},
      {"tipo", JsonValue(kind_word(device.kind))},
      {"memoria_mb", JsonValue(device.memory_total >> MIB_SHIFT)},
  });
}

// The vector is taken by value and walked in place. Each kept object is moved into the array in
// list order, and the records are cleared before the array is returned.
JsonValue device_list_json(std::vector<BackendDevice> devices) {
  JsonArray objects;
  for (BackendDevice& device : devices) {
    if (std::optional<JsonValue> object = device_json(device)) objects.push_back(std::move(*object));
  }
  devices.clear();
  return JsonValue(std::move(objects));
}

}  // namespace ombrit::mt
