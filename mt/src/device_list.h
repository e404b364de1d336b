// Compute devices of ggml's registry and their JSON objects for "dispositivos".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrit/sidecar/json_value.h"

namespace ombrit::mt {

enum class DeviceKind : std::uint8_t {
  Cpu = 0,            // left out of the listing
  Accelerator = 1,    // "acelerador"
  Gpu = 2,            // "dedicada"
  IntegratedGpu = 3,  // "integrada"
  Unknown = 4,        // "outro"
};

// ggml's device type (0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator) as a DeviceKind;
// every other value is Unknown.
[[nodiscard]] DeviceKind device_kind_from_ggml_type(int ggml_type);

// One device of ggml's registry.
struct BackendDevice {
  std::string name;
  std::string description;
  std::string backend;  // name of the owning back-end registry
  std::uint64_t index = 0;
  std::uint64_t memory_total = 0;  // bytes
  std::uint64_t memory_free = 0;   // bytes
  DeviceKind kind = DeviceKind::Unknown;
};

inline constexpr unsigned MIB_SHIFT = 20;

// {"backend","descricao","memoria_mb","nome","tipo"}; nothing for a CPU device.
[[nodiscard]] std::optional<JsonValue> device_json(const BackendDevice& device);

// The device objects in list order, CPU devices removed.
[[nodiscard]] JsonValue device_list_json(std::vector<BackendDevice> devices);

}  // namespace ombrit::mt
