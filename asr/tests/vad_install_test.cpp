// Installation of the voice-activity model file beside the speech model: when
// it is written, when it is left alone, and what a failed step leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "asr_process.h"
#include "vad_install.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// A stand-in for the built-in model: the installation treats it as opaque bytes.
const std::string& fake_model() {
  static const std::string bytes = [] {
    std::string b(4099, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + 3);
    return b;
  }();
  return bytes;
}

std::span<const std::byte> model_span() { return std::as_bytes(std::span(fake_model())); }

auto install(const fs::path& model_path) {
  return try_install_vad_model(model_path, model_span(), 4242);
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ModelDirectory, ParentByPathRules) {
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"model.bin", fs::path()},        {"/model.bin", fs::path("/")},
      {"a/b/model.bin", fs::path("a/b")}, {"a//model.bin", fs::path("a")},
      {"/srv/m/x.bin", fs::path("/srv/m")}, {"/", std::nullopt},
      {"", std::nullopt},                {"///", std::nullopt},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(model_directory(path), parent) << path;
}

TEST(InstallVadModel, FreshDirectoryGetsTheFileAndNoLeftovers) {
  ScratchDir dir;
  auto installed = install(dir.path() / "model.bin");
  ASSERT_TRUE(installed) << installed.error();
  const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
  EXPECT_EQ(*installed, file);
  EXPECT_EQ(read_file(file), fake_model());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "vad"), fs::directory_iterator()), 1);
}

TEST(InstallVadModel, EqualCopyIsReadAndLeftUntouched) {
  ScratchDir dir;
  ASSERT_TRUE(install(dir.path() / "model.bin"));
  const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
  // Back-dated: a rewrite would move the time, a replacement the inode.
  const struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  const struct stat before = stat_of(file);

  auto again = install(dir.path() / "model.bin");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, file);
  const struct stat after = stat_of(file);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_FALSE(fs::exists(dir.path() / "vad" / ".silero-4242.tmp"));
}

TEST(InstallVadModel, ChangedByteOrOtherSizeIsReplacedThroughTheTemporary) {
  const std::string one_byte_changed = [] {
    std::string b = fake_model();
    b[b.size() / 2] ^= 0x01;
    return b;
  }();
  for (const std::string& stale : {one_byte_changed, fake_model().substr(1), fake_model() + "x", std::string()}) {
    ScratchDir dir;
    fs::create_directory(dir.path() / "vad");
    const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
    write_file(file, stale);
    const ino_t stale_inode = stat_of(file).st_ino;
    auto installed = install(dir.path() / "model.bin");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(file), fake_model());
    EXPECT_NE(stat_of(file).st_ino, stale_inode) << "replaced by rename, not rewritten in place";
    EXPECT_FALSE(fs::exists(dir.path() / "vad" / ".silero-4242.tmp"));
  }
}

TEST(InstallVadModel, LeftoverTemporaryOfTheSamePidIsOverwritten) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "vad");
  write_file(dir.path() / "vad" / ".silero-4242.tmp", std::string(10000, 'z'));
  ASSERT_TRUE(install(dir.path() / "model.bin"));
  EXPECT_EQ(read_file(dir.path() / "vad" / "silero-v5.1.2.bin"), fake_model());
  EXPECT_FALSE(fs::exists(dir.path() / "vad" / ".silero-4242.tmp"));
}

TEST(InstallVadModel, MissingParentsAreCreated) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "deep");
  ASSERT_TRUE(install(dir.path() / "deep" / "model.bin"));
  EXPECT_EQ(read_file(dir.path() / "deep" / "vad" / "silero-v5.1.2.bin"), fake_model());
}

TEST(InstallVadModel, FailedStepsReportTheSystemErrorAndLeaveTheirTraces) {
  {  // a regular file named "vad": the directory cannot be made
    ScratchDir dir;
    write_file(dir.path() / "vad", "not a directory");
    auto failed = install(dir.path() / "model.bin");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir.path() / "vad"), "not a directory");
  }
  {  // the target is a non-empty directory: the rename fails, the temporary stays whole
    ScratchDir dir;
    fs::create_directories(dir.path() / "vad" / "silero-v5.1.2.bin" / "inside");
    auto failed = install(dir.path() / "model.bin");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir.path() / "vad" / ".silero-4242.tmp"), fake_model());
  }
  {  // the temporary's name is taken by a directory: the write fails
    ScratchDir dir;
    fs::create_directories(dir.path() / "vad" / ".silero-4242.tmp");
    auto failed = install(dir.path() / "model.bin");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir.path() / "vad" / "silero-v5.1.2.bin"));
  }
}

TEST(InstallVadModel, PathWithoutParentInstallsNothing) {
  auto none = install("/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace ombrit::asr
