// The model file check on generated models, on the table of damaged copies,
// and its working-memory bound on real and inflated layouts.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "asr_process.h"
#include "damaged_models.h"
#include "whisper_model_check.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;

std::expected<ModelImage, ModelFault> check_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  auto result = check_whisper_model(fd);
  // The check reads at offsets: the descriptor is still at the start for the loader.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  return result;
}

// The file as the loader will read it: kept bytes from the image, tensor
// data from `file`.
std::string rebuild(const ModelImage& image, const std::string& file) {
  std::string out;
  std::uint64_t expected_offset = 0;
  for (const ModelImage::Piece& p : image.pieces) {
    EXPECT_EQ(p.file_offset, expected_offset);
    expected_offset += p.length;
    out += p.in_file ? file.substr(p.file_offset, p.length) : image.structure.substr(p.kept_offset, p.length);
  }
  return out;
}

TEST(WhisperModelCheck, GeneratedModelsPassAndTheImageIsTheFile) {
  testing::ScratchDir dir;
  for (const fs::path& model :
       {testing::write_random_model(dir.path(), "random.bin"), testing::write_repeating_model(dir.path(), "repeating.bin")}) {
    SCOPED_TRACE(model.filename());
    const std::string bytes = testing::read_file(model);
    const auto image = check_file(model);
    ASSERT_TRUE(image);
    EXPECT_EQ(rebuild(*image, bytes), bytes);
    // Only the tensor data stays in the file: the kept bytes are the header,
    // mel filters, vocabulary and tensor entries, a small part of the model.
    EXPECT_LT(image->structure.size(), bytes.size() / 10);
    EXPECT_EQ(image->header.n_vocab, 51865);
  }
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
      ASSERT_TRUE(result);
      // Accepted with bytes past the last tensor: the loader is given them too.
      EXPECT_EQ(rebuild(*result, m.bytes), m.bytes);
    }
  }
}

WhisperHeader layout(std::int32_t vocab, std::int32_t state, std::int32_t heads, std::int32_t audio_layers,
                     std::int32_t text_layers, std::int32_t mels) {
  return WhisperHeader{vocab, 1500, state, heads, audio_layers, 448, state, heads, text_layers, mels, 1};
}

TEST(WhisperModelCheck, WorkingMemoryBoundAdmitsRealLayoutsOnly) {
  struct Case {
    const char* what;
    WhisperHeader header;
    bool admitted;
  };
  WhisperHeader audio_ctx_4000 = layout(51865, 64, 64, 1, 1, 80);
  audio_ctx_4000.n_audio_ctx = 4000;
  WhisperHeader text_ctx_8192 = layout(51865, 64, 1, 1, 1, 80);
  text_ctx_8192.n_text_ctx = 8192;
  const Case cases[] = {
      {"tiny", layout(51865, 384, 6, 4, 4, 80), true},
      {"tiny.en", layout(51864, 384, 6, 4, 4, 80), true},
      {"base", layout(51865, 512, 8, 6, 6, 80), true},
      {"small", layout(51865, 768, 12, 12, 12, 80), true},
      {"medium", layout(51865, 1024, 16, 24, 24, 80), true},
      {"large-v2", layout(51865, 1280, 20, 32, 32, 80), true},
      {"large-v3", large_v3_header(), true},
      {"large-v3-turbo", layout(51866, 1280, 20, 32, 4, 128), true},
      {"distil-large-v3", layout(51866, 1280, 20, 32, 2, 128), true},
      {"n_audio_ctx 4000 with 64 heads", audio_ctx_4000, false},
      {"n_text_ctx 8192", text_ctx_8192, false},
      {"n_mels 20,000", layout(51865, 64, 1, 1, 1, 20000), false},
      {"n_vocab 2^31 - 1", layout(0x7FFFFFFF, 64, 1, 1, 1, 80), false},
      {"large-v3 with 200 text layers", layout(51866, 1280, 20, 32, 200, 128), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(working_memory_estimate(c.header) <= working_memory_limit(), c.admitted) << c.what;
  }
  // The bound sits where it says: large-v3 needs more than a gigabyte, half the limit.
  EXPECT_GT(working_memory_estimate(large_v3_header()), 1'000'000'000u);
  EXPECT_EQ(working_memory_limit(), 2 * working_memory_estimate(large_v3_header()));
}

}  // namespace
}  // namespace ombrit::asr
