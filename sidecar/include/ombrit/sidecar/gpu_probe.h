// GPU probe: does the Vulkan loader report at least one physical device?
// Answered once per process, on first use; OMBRIT_DISABLE_GPU (presence only)
// forces "no" without touching Vulkan.
#pragma once

#include <cstdint>

namespace ombrit {

inline constexpr std::uint32_t GPU_OFFLOAD_LAYERS = 1000;

[[nodiscard]] bool gpu_available();
[[nodiscard]] std::uint32_t gpu_layers();

// The probe body, for tests: the answer for a loader library of the given name
// (dlopen name), honouring OMBRIT_DISABLE_GPU. Does not touch the cached cell.
[[nodiscard]] bool probe_gpu_with(const char* loader_name);

}  // namespace ombrit
