// The GPU probe against a stand-in loader, a missing loader and this machine's.
#include "ombrit/sidecar/gpu_probe.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrit {
namespace {

// Keeps the stand-in loader resident so its counters survive the probe's dlclose.
class FakeLoader {
 public:
  // Opened once and held until the suite ends, so the probe's own dlopen and dlclose of the same
  // path leave the library loaded and its counters in place between calls.
  FakeLoader() : handle_(dlopen(FAKE_VULKAN_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~FakeLoader() { dlclose(handle_); }
  int counter(const char* name) const { return *static_cast<int*>(dlsym(handle_, name)); }
  unsigned api_version() const {
    return *static_cast<unsigned*>(dlsym(handle_, "fake_vk_api_version"));
  }
  // Zeroes all six counters so each case starts from nothing; fake_vk_api_version is not among
  // them and keeps its value.
  void reset() const {
    for (const char* n : {"fake_vk_proc_calls", "fake_vk_creates", "fake_vk_destroys",
                          "fake_vk_enumerations", "fake_vk_bad_create_info", "fake_vk_grown"}) {
      *static_cast<int*>(dlsym(handle_, n)) = 0;
    }
  }

 private:
  void* handle_;
};

class GpuProbe : public ::testing::Test {
 protected:
  // Runs before every test: the disable variable is cleared because an earlier test may have left
  // it set, which would make every probe answer false.
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    unsetenv("OMBRIT_DISABLE_GPU");
    fake_->reset();
  }
  static void SetUpTestSuite() { fake_ = new FakeLoader; }
  static void TearDownTestSuite() { delete fake_; }
  static FakeLoader* fake_;
};
FakeLoader* GpuProbe::fake_ = nullptr;

TEST_F(GpuProbe, AnswersFromTheLoader) {
  struct Case {
    const char* mode;
    bool expected;
    int destroys;
  };
  // destroys is 1 in modes where an instance came into being and had to be destroyed, 0 in modes
  // that fail before one exists.
  const Case cases[] = {{"one", true, 1},          {"none", false, 1},
                        {"no_driver", false, 0},   {"count_fails", false, 1},
                        {"grows", true, 1},        {"no_create", false, 0}};
  for (const Case& c : cases) {
    fake_->reset();
    // Set before the probe, and overwritten on each pass, so the mode applies to exactly this
    // call.
    setenv("FAKE_VK_MODE", c.mode, 1);
    EXPECT_EQ(probe_gpu_with(FAKE_VULKAN_PATH), c.expected) << c.mode;
    EXPECT_EQ(fake_->counter("fake_vk_destroys"), c.destroys) << c.mode;
    EXPECT_EQ(fake_->counter("fake_vk_bad_create_info"), 0) << c.mode;
  }
  EXPECT_EQ(fake_->api_version(), 0x400000u);
}

TEST_F(GpuProbe, CountsAgainWhenTheDeviceSetGrows) {
  setenv("FAKE_VK_MODE", "grows", 1);
  EXPECT_TRUE(probe_gpu_with(FAKE_VULKAN_PATH));
  EXPECT_EQ(fake_->counter("fake_vk_enumerations"), 4);  // count, fill (incomplete), count, fill
}

TEST_F(GpuProbe, DisableVariableCountsByPresenceOnly) {
  setenv("FAKE_VK_MODE", "one", 1);
  // Even an empty value or "0" disables: only whether the variable is set matters.
  for (const char* value : {"", "0", "false", "1"}) {
    setenv("OMBRIT_DISABLE_GPU", value, 1);
    EXPECT_FALSE(probe_gpu_with(FAKE_VULKAN_PATH)) << '"' << value << '"';
  }
  // Zero calls means each probe returned before asking the loader for any function.
  EXPECT_EQ(fake_->counter("fake_vk_proc_calls"), 0);
}

TEST_F(GpuProbe, MissingLoaderMeansNoGpu) {
  EXPECT_FALSE(probe_gpu_with("libvulkan-not-installed.so.1"));
  // A library without vkGetInstanceProcAddr.
  EXPECT_FALSE(probe_gpu_with("libm.so.6"));
}

// This machine has lavapipe (a CPU implementation of Vulkan): one device.
TEST_F(GpuProbe, RealLoaderIsProbedOnceAndRemembered) {
  // The disable variable is set only after the first answer, yet the second call still reports a
  // GPU and the same layer count, so the first result was kept.
  EXPECT_EQ(gpu_layers(), GPU_OFFLOAD_LAYERS);
  setenv("OMBRIT_DISABLE_GPU", "", 1);
  EXPECT_TRUE(gpu_available());
  EXPECT_EQ(gpu_layers(), GPU_OFFLOAD_LAYERS);
}

}  // namespace
}  // namespace ombrit
