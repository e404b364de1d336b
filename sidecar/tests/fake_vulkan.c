/* A stand-in Vulkan loader for probe tests. FAKE_VK_MODE picks its behaviour:
 * "none" (no devices), "one", "no_driver" (instance creation fails),
 * "count_fails", "grows" (the set grows between count and fill once),
 * "no_create" (vkCreateInstance is not handed out). Counters are exported so a
 * test can see which calls were made. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef void (*PFN_vkVoidFunction)(void);

int fake_vk_proc_calls = 0;
int fake_vk_creates = 0;
int fake_vk_destroys = 0;
int fake_vk_enumerations = 0;
unsigned fake_vk_api_version = 0;
int fake_vk_bad_create_info = 0;

int fake_vk_grown = 0;
static int instance_token;

static const char* mode(void) {
  const char* m = getenv("FAKE_VK_MODE");
  return m ? m : "one";
}

struct app_info { int32_t sType; const void* pNext; const char* app; uint32_t appv; const char* eng; uint32_t engv; uint32_t api; };
struct create_info { int32_t sType; const void* pNext; uint32_t flags; const struct app_info* app; uint32_t nl; const char* const* l; uint32_t ne; const char* const* e; };

static int32_t create_instance(const struct create_info* info, const void* alloc, void** out) {
  ++fake_vk_creates;
  if (info->sType != 1 || info->pNext || info->flags || info->nl || info->l || info->ne || info->e ||
      alloc || !info->app || info->app->sType != 0 || info->app->pNext || info->app->app ||
      info->app->appv || info->app->eng || info->app->engv)
    fake_vk_bad_create_info = 1;
  fake_vk_api_version = info->app ? info->app->api : 0;
  if (strcmp(mode(), "no_driver") == 0) return -9; /* VK_ERROR_INCOMPATIBLE_DRIVER */
  *out = &instance_token;
  return 0;
}

static int32_t enumerate(void* instance, uint32_t* count, void** devices) {
  (void)instance;
  ++fake_vk_enumerations;
  const char* m = mode();
  if (strcmp(m, "count_fails") == 0) return -3;
  uint32_t have = strcmp(m, "none") == 0 ? 0 : 1;
  if (strcmp(m, "grows") == 0 && devices != NULL && !fake_vk_grown) {
    fake_vk_grown = 1;
    return 5; /* VK_INCOMPLETE: another device appeared */
  }
  if (strcmp(m, "grows") == 0 && fake_vk_grown) have = 2;
  if (devices == NULL) {
    *count = have;
    return 0;
  }
  for (uint32_t i = 0; i < *count && i < have; ++i) devices[i] = &instance_token;
  if (*count > have) *count = have;
  return 0;
}

static void destroy_instance(void* instance, const void* alloc) {
  (void)instance;
  (void)alloc;
  ++fake_vk_destroys;
}

PFN_vkVoidFunction vkGetInstanceProcAddr(void* instance, const char* name) {
  ++fake_vk_proc_calls;
  if (strcmp(name, "vkCreateInstance") == 0 && instance == NULL) {
    if (strcmp(mode(), "no_create") == 0) return NULL;
    return (PFN_vkVoidFunction)create_instance;
  }
  if (instance == NULL) return NULL;
  if (strcmp(name, "vkEnumeratePhysicalDevices") == 0) return (PFN_vkVoidFunction)enumerate;
  if (strcmp(name, "vkDestroyInstance") == 0) return (PFN_vkVoidFunction)destroy_instance;
  return NULL;
}
