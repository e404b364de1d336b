// The model file check on generated models and on the table of damaged copies.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "asr_process.h"
#include "damaged_models.h"
#include "whisper_model_check.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;

std::expected<void, ModelFault> check_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  auto result = check_whisper_model(fd);
  // The check reads at offsets: the descriptor is still at the start for the loader.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  return result;
}

TEST(WhisperModelCheck, GeneratedModelsPass) {
  testing::ScratchDir dir;
  EXPECT_TRUE(check_file(testing::write_random_model(dir.path(), "random.bin")));
  EXPECT_TRUE(check_file(testing::write_repeating_model(dir.path(), "repeating.bin")));
}

TEST(WhisperModelCheck, DamagedCopiesGetTheirFault) {
  testing::ScratchDir dir;
  const std::string good = testing::read_file(testing::write_random_model(dir.path()));
  const fs::path file = dir.path() / "damaged.bin";
  for (const testing::DamagedModel& m : testing::damaged_models(good)) {
    SCOPED_TRACE(m.what);
    testing::write_file(file, m.bytes);
    const auto result = check_file(file);
    if (m.fault) {
      ASSERT_FALSE(result);
      EXPECT_EQ(static_cast<int>(result.error()), static_cast<int>(*m.fault));
    } else {
      EXPECT_TRUE(result);
    }
  }
}

}  // namespace
}  // namespace ombrit::asr
