// GPU probe: asks the Vulkan loader, opened at run time, whether it reports at
// least one physical device. The answer is computed once per process.
#include "ombrit/sidecar/gpu_probe.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace ombrit {
namespace {

// The few Vulkan 1.0 declarations the probe needs, in Vulkan's own layout, so
// that neither the headers nor the loader are needed to build or start.
using VkResult = std::int32_t;
using VkInstance = struct VkInstance_T*;
using VkPhysicalDevice = struct VkPhysicalDevice_T*;
using PFN_vkVoidFunction = void (*)();
constexpr VkResult VK_SUCCESS = 0;
constexpr VkResult VK_INCOMPLETE = 5;
constexpr std::int32_t VK_STRUCTURE_TYPE_APPLICATION_INFO = 0;
constexpr std::int32_t VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO = 1;
constexpr std::uint32_t VK_API_VERSION_1_0 = 1u << 22;

struct VkApplicationInfo {
  std::int32_t sType;
  const void* pNext;
  const char* pApplicationName;
  std::uint32_t applicationVersion;
  const char* pEngineName;
  std::uint32_t engineVersion;
  std::uint32_t apiVersion;
};

struct VkInstanceCreateInfo {
  std::int32_t sType;
  const void* pNext;
  std::uint32_t flags;
  const VkApplicationInfo* pApplicationInfo;
  std::uint32_t enabledLayerCount;
  const char* const* ppEnabledLayerNames;
  std::uint32_t enabledExtensionCount;
  const char* const* ppEnabledExtensionNames;
};

using PFN_vkGetInstanceProcAddr = PFN_vkVoidFunction (*)(VkInstance, const char*);
using PFN_vkCreateInstance = VkResult (*)(const VkInstanceCreateInfo*, const void*, VkInstance*);
using PFN_vkEnumeratePhysicalDevices = VkResult (*)(VkInstance, std::uint32_t*, VkPhysicalDevice*);
using PFN_vkDestroyInstance = void (*)(VkInstance, const void*);

constexpr const char* kVulkanLoader = "libvulkan.so.1";

// Owns one reference to a dynamically loaded library.
class Library {
 public:
  explicit Library(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

// Counts devices on a live instance; false on any failure.
bool any_physical_device(VkInstance instance, PFN_vkEnumeratePhysicalDevices enumerate) {
  for (;;) {
    std::uint32_t count = 0;
    if (enumerate(instance, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkPhysicalDevice> devices;
    try {
      devices.resize(count);
    } catch (const std::bad_alloc&) {
      return false;  // no room for the handles: no usable device either
    }
    const VkResult r = enumerate(instance, &count, devices.data());
    if (r == VK_INCOMPLETE) continue;  // the set grew meanwhile: count again
    if (r != VK_SUCCESS) return false;
    return count >= 1;
  }
}

bool ask_loader(const char* loader_name) {
  Library lib(loader_name);
  if (!lib.loaded()) return false;
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(lib.symbol("vkGetInstanceProcAddr"));
  if (get_proc == nullptr) return false;
  auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
  if (create == nullptr) return false;

  const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, nullptr, 0, nullptr, 0,
                              VK_API_VERSION_1_0};
  const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0,
                                  nullptr, 0, nullptr};
  VkInstance instance = nullptr;
  if (create(&info, nullptr, &instance) != VK_SUCCESS) return false;

  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
      get_proc(instance, "vkEnumeratePhysicalDevices"));
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
  // A loader that hands out no way to count or destroy is no usable GPU; the
  // instance cannot be destroyed without its entry point, so it is left.
  if (destroy == nullptr) return false;
  const bool found = enumerate != nullptr && any_physical_device(instance, enumerate);
  destroy(instance, nullptr);
  return found;
}

std::once_flag g_probe_once;
std::atomic<bool> g_probe_done{false};
bool g_probe_result = false;  // written once under g_probe_once, read after g_probe_done

void ensure_gpu_probe() {
  std::call_once(g_probe_once, [] {
    g_probe_result = probe_gpu_with(kVulkanLoader);
    g_probe_done.store(true, std::memory_order_release);
  });
}

bool probe_result() {
  if (!g_probe_done.load(std::memory_order_acquire)) ensure_gpu_probe();
  return g_probe_result;
}

}  // namespace

bool probe_gpu_with(const char* loader_name) {
  if (std::getenv("OMBRIT_DISABLE_GPU") != nullptr) return false;
  return ask_loader(loader_name);
}

bool gpu_available() { return probe_result(); }

std::uint32_t gpu_layers() { return probe_result() ? GPU_OFFLOAD_LAYERS : 0; }

}  // namespace ombrit
