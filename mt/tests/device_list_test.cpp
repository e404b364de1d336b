// device_json / device_list_json: what "dispositivos" reports for each device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_list.h"
#include "ombrit/sidecar/json_writer.h"

namespace ombrit::mt {
namespace {

// The expected texts below are in this form: keys in alphabetical order and no white space.
std::string compact(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Only the kind, total memory and name vary between test devices. The other fields are fixed, so
// the expected JSON changes only in tipo, memoria_mb and nome.
BackendDevice device(DeviceKind kind, std::uint64_t memory_total, std::string name = "dev") {
  return BackendDevice{.name = std::move(name),
                       .description = "desc",
                       .backend = "Vulkan",
                       .index = 0,
                       .memory_total = memory_total,
                       .memory_free = 1,
                       .kind = kind};
}

TEST(DeviceListTest, KindFromGgmlType) {
  // The integers stand for ggml device types. Any value outside 0 to 3, negative ones included,
  // maps to Unknown.
  EXPECT_EQ(device_kind_from_ggml_type(0), DeviceKind::Cpu);
  EXPECT_EQ(device_kind_from_ggml_type(1), DeviceKind::Gpu);
  EXPECT_EQ(device_kind_from_ggml_type(2), DeviceKind::IntegratedGpu);
  EXPECT_EQ(device_kind_from_ggml_type(3), DeviceKind::Accelerator);
  EXPECT_EQ(device_kind_from_ggml_type(4), DeviceKind::Unknown);
  EXPECT_EQ(device_kind_from_ggml_type(-1), DeviceKind::Unknown);
}

TEST(DeviceListTest, DeviceObjectPerKind) {
  struct Case {
    DeviceKind kind;
    std::uint64_t memory_total;
    std::string json;
  };
  // memoria_mb is total bytes divided by 1048576, rounded down: 8589934592 gives 8192, 1048575
  // gives 0, and 3 * 1048576 + 1 gives 3. Neither free memory nor index appears in the object.
  const Case cases[] = {
      {DeviceKind::Gpu, 8589934592,
       R"({"backend":"Vulkan","descricao":"desc","memoria_mb":8192,"nome":"dev","tipo":"dedicada"})"},
      {DeviceKind::IntegratedGpu, 1048575,
       R"({"backend":"Vulkan","descricao":"desc","memoria_mb":0,"nome":"dev","tipo":"integrada"})"},
      {DeviceKind::Accelerator, 3 * 1048576 + 1,
       R"({"backend":"Vulkan","descricao":"desc","memoria_mb":3,"nome":"dev","tipo":"acelerador"})"},
      {DeviceKind::Unknown, 0,
       R"({"backend":"Vulkan","descricao":"desc","memoria_mb":0,"nome":"dev","tipo":"outro"})"},
  };
  for (const Case& c : cases) {
    auto object = device_json(device(c.kind, c.memory_total));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(compact(*object), c.json);
  }
  // A CPU device yields no object at all, not an object with its own tipo.
  EXPECT_FALSE(device_json(device(DeviceKind::Cpu, 1 << 30)).has_value());
}

TEST(DeviceListTest, ListKeepsRegistryOrderAndDropsCpuDevices) {
  std::vector<BackendDevice> devices = {
      device(DeviceKind::Cpu, 0, "cpu0"), device(DeviceKind::Gpu, 0, "a"),
      device(DeviceKind::Cpu, 0, "cpu1"), device(DeviceKind::IntegratedGpu, 0, "b")};
  // Both CPU devices are dropped, and the two that remain keep their input order.
  const JsonValue list = device_list_json(std::move(devices));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array()->size(), 2u);
  EXPECT_EQ(*(*list.as_array())[0].find_string("nome"), "a");
  EXPECT_EQ(*(*list.as_array())[1].find_string("nome"), "b");
  // A list that holds only CPU devices still serializes as an empty array, not as null.
  EXPECT_EQ(compact(device_list_json({device(DeviceKind::Cpu, 0)})), "[]");
}

}  // namespace
}  // namespace ombrit::mt
