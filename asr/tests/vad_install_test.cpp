// Installation of the voice-activity model file beside the speech model: when
// it is written, when it is left alone, what a failed step leaves behind, and
// that nothing planted in or at the "vad" directory redirects a write.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <set>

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

auto install(const fs::path& model_path, const TemporaryNameSource& names = random_vad_temporary_file_name) {
  return try_install_vad_model(model_path, model_span(), names);
}

// Yields `taken` names first, then fresh random ones.
TemporaryNameSource names_starting_with(std::vector<std::string> taken) {
  return [taken = std::move(taken), next = std::size_t{0}]() mutable {
    return next < taken.size() ? taken[next++] : random_vad_temporary_file_name();
  };
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A file outside "vad" that a redirected write would change: its bytes and mode.
struct Bystander {
  fs::path path;
  std::string bytes;
  explicit Bystander(fs::path p, std::string b = "precious, owned by someone else\n")
      : path(std::move(p)), bytes(std::move(b)) {
    write_file(path, bytes);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  void expect_untouched() const {
    EXPECT_EQ(read_file(path), bytes) << path;
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0600u) << path;
  }
};

void expect_installed_regular_file(const fs::path& file) {
  ASSERT_TRUE(S_ISREG(lstat_of(file).st_mode)) << file;  // reading a FIFO would block
  EXPECT_TRUE(read_file(file) == fake_model()) << file << " does not hold the model";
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

TEST(RandomVadTemporaryFileName, RecognisableAndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = random_vad_temporary_file_name();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.silero-[0-9a-f]{16}\.tmp)"))) << name;
    EXPECT_TRUE(seen.insert(name).second) << "repeated: " << name;
  }
}

// The file gets the permissions an ordinary created file gets under the umask.
TEST(InstallVadModel, FreshDirectoryGetsTheFileAndNoLeftovers) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    ScratchDir dir;
    const mode_t old_mask = ::umask(mask);
    auto installed = install(dir.path() / "model.bin");
    ::umask(old_mask);
    ASSERT_TRUE(installed) << installed.error();
    const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
    EXPECT_EQ(*installed, file);
    expect_installed_regular_file(file);
    EXPECT_EQ(lstat_of(file).st_mode & 07777, 0666u & ~mask) << "umask " << std::oct << mask;
    EXPECT_EQ(names_in(dir.path() / "vad"), std::set<std::string>{"silero-v5.1.2.bin"});
  }
}

TEST(InstallVadModel, EqualCopyIsReadAndLeftUntouched) {
  ScratchDir dir;
  ASSERT_TRUE(install(dir.path() / "model.bin"));
  const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
  // Back-dated: a rewrite would move the time, a replacement the inode.
  const struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  const struct stat before = lstat_of(file);

  auto again = install(dir.path() / "model.bin");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, file);
  const struct stat after = lstat_of(file);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(names_in(dir.path() / "vad"), std::set<std::string>{"silero-v5.1.2.bin"});
}

TEST(InstallVadModel, ChangedByteOrOtherSizeIsReplacedThroughTheTemporary) {
  const std::string one_byte_changed = [] {
    std::string b = fake_model();
    b[b.size() / 2] ^= 0x01;
    return b;
  }();
  for (const std::string& stale :
       {one_byte_changed, fake_model().substr(1), fake_model() + "x", std::string()}) {
    ScratchDir dir;
    fs::create_directory(dir.path() / "vad");
    const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
    write_file(file, stale);
    const ino_t stale_inode = lstat_of(file).st_ino;
    auto installed = install(dir.path() / "model.bin");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(file), fake_model());
    EXPECT_NE(lstat_of(file).st_ino, stale_inode) << "replaced by rename, not rewritten in place";
    EXPECT_EQ(names_in(dir.path() / "vad"), std::set<std::string>{"silero-v5.1.2.bin"});
  }
}

// Temporary files of earlier runs are neither reused nor removed.
TEST(InstallVadModel, LeftoverTemporariesAreLeftAlone) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "vad");
  const std::string leftovers[] = {".silero-4242.tmp", ".silero-0123456789abcdef.tmp"};
  for (const auto& name : leftovers) write_file(dir.path() / "vad" / name, std::string(10000, 'z'));
  ASSERT_TRUE(install(dir.path() / "model.bin"));
  EXPECT_EQ(read_file(dir.path() / "vad" / "silero-v5.1.2.bin"), fake_model());
  for (const auto& name : leftovers) EXPECT_EQ(read_file(dir.path() / "vad" / name), std::string(10000, 'z'));
  EXPECT_EQ(names_in(dir.path() / "vad").size(), 3u);
}

TEST(InstallVadModel, MissingParentsAreCreated) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "deep");
  ASSERT_TRUE(install(dir.path() / "deep" / "model.bin"));
  EXPECT_EQ(read_file(dir.path() / "deep" / "vad" / "silero-v5.1.2.bin"), fake_model());
}

TEST(InstallVadModel, FailedStepsReportTheSystemErrorAndRemoveOnlyTheirOwnTemporary) {
  {  // a regular file named "vad": the directory cannot be made
    ScratchDir dir;
    write_file(dir.path() / "vad", "not a directory");
    auto failed = install(dir.path() / "model.bin");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir.path() / "vad"), "not a directory");
  }
  for (const bool empty : {true, false}) {  // a directory at the file's name: the rename fails
    ScratchDir dir;
    fs::create_directories(dir.path() / "vad" / "silero-v5.1.2.bin");
    if (!empty) write_file(dir.path() / "vad" / "silero-v5.1.2.bin" / "inside", "x");
    write_file(dir.path() / "vad" / ".silero-4242.tmp", "leftover");
    auto failed = install(dir.path() / "model.bin");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path() / "vad"), (std::set<std::string>{".silero-4242.tmp", "silero-v5.1.2.bin"}));
    EXPECT_EQ(read_file(dir.path() / "vad" / ".silero-4242.tmp"), "leftover");
  }
  {  // every name offered is taken: nothing is opened, nothing is written
    ScratchDir dir;
    fs::create_directory(dir.path() / "vad");
    write_file(dir.path() / "vad" / ".silero-taken.tmp", "someone else's");
    auto failed = install(dir.path() / "model.bin", [] { return std::string(".silero-taken.tmp"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File exists (os error 17)");
    EXPECT_EQ(names_in(dir.path() / "vad"), std::set<std::string>{".silero-taken.tmp"});
    EXPECT_EQ(read_file(dir.path() / "vad" / ".silero-taken.tmp"), "someone else's");
  }
}

// A write cut short (here by the file-size limit) removes the partial temporary.
TEST(InstallVadModel, FailedWriteRemovesItsTemporary) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "vad");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = install(dir.path() / "model.bin");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_TRUE(names_in(dir.path() / "vad").empty());
}

// The pid-named temporary of old is a predictable name: links planted at all
// of them around this process's id, and a link at the file's name itself,
// leave every file outside "vad" as it was.
TEST(InstallVadModel, LinksAtPredictableNamesRedirectNothing) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "vad");
  fs::create_directories(dir.path() / "elsewhere");
  const Bystander via_temporary(dir.path() / "elsewhere" / "passwd");
  const Bystander via_file(dir.path() / "elsewhere" / "shadow");
  const long pid = ::getpid();
  for (long p = std::max(1L, pid - 1000); p <= pid + 1000; ++p) {
    fs::create_symlink(via_temporary.path, dir.path() / "vad" / (".silero-" + std::to_string(p) + ".tmp"));
  }
  const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
  fs::create_symlink(via_file.path, file);

  auto installed = install(dir.path() / "model.bin");
  ASSERT_TRUE(installed) << installed.error();
  via_temporary.expect_untouched();
  via_file.expect_untouched();
  expect_installed_regular_file(file);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "vad" / (".silero-" + std::to_string(pid) + ".tmp")));
}

// Whatever holds a temporary name offered first is skipped, not opened.
TEST(InstallVadModel, TakenTemporaryNamesAreSkipped) {
  ScratchDir dir;
  const fs::path vad = dir.path() / "vad";
  fs::create_directories(vad / ".silero-dir.tmp");
  const Bystander target(dir.path() / "target");
  fs::create_symlink(target.path, vad / ".silero-link.tmp");
  fs::create_symlink(dir.path() / "not-there", vad / ".silero-dangling.tmp");
  write_file(vad / ".silero-file.tmp", "someone else's");
  ASSERT_EQ(::mkfifo((vad / ".silero-fifo.tmp").c_str(), 0600), 0);
  const std::vector<std::string> taken = {".silero-link.tmp", ".silero-dangling.tmp", ".silero-file.tmp",
                                          ".silero-fifo.tmp", ".silero-dir.tmp"};

  auto installed = install(dir.path() / "model.bin", names_starting_with(taken));
  ASSERT_TRUE(installed) << installed.error();
  expect_installed_regular_file(vad / "silero-v5.1.2.bin");
  target.expect_untouched();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "not-there")));
  EXPECT_EQ(read_file(vad / ".silero-file.tmp"), "someone else's");
  EXPECT_EQ(names_in(vad).size(), taken.size() + 1);
}

// Anything at the file's name that is not a regular file counts as different
// and is replaced: a link is never followed (not even to an equal copy), a
// FIFO or a device is never read. A call still blocked after the time limit
// fails the test; opening the FIFO for writing then frees it.
TEST(InstallVadModel, NonRegularFileAtTheNameIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"link to an equal copy",
       [](const fs::path& file, const fs::path& outside) {
         write_file(outside, fake_model());
         fs::create_symlink(outside, file);
       }},
      {"link to another file",
       [](const fs::path& file, const fs::path& outside) {
         write_file(outside, "other");
         fs::create_symlink(outside, file);
       }},
      {"dangling link",
       [](const fs::path& file, const fs::path& outside) { fs::create_symlink(outside, file); }},
      {"FIFO",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"character device",  // the null device; the row is skipped where mknod is not permitted
       [](const fs::path& file, const fs::path&) {
         (void)::mknod(file.c_str(), S_IFCHR | 0600, makedev(1, 3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::create_directory(dir.path() / "vad");
    const fs::path file = dir.path() / "vad" / "silero-v5.1.2.bin";
    const fs::path outside = dir.path() / "outside";
    c.plant(file, outside);
    if (!fs::exists(fs::symlink_status(file))) continue;
    const bool outside_existed = fs::exists(outside);
    const std::string outside_bytes = outside_existed ? read_file(outside) : "";

    auto pending = std::async(std::launch::async, [&] { return install(dir.path() / "model.bin"); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on what lies at the file's name";
      ::close(::open(file.c_str(), O_RDWR | O_NONBLOCK));
    }
    auto installed = pending.get();
    ASSERT_TRUE(installed) << installed.error();
    expect_installed_regular_file(file);
    EXPECT_EQ(fs::exists(outside), outside_existed);
    if (outside_existed) {
      EXPECT_EQ(read_file(outside), outside_bytes);
    }
  }
}

// A "vad" that is a link is read through (an equal copy there is used) but
// never written through: anything to write fails as at any other non-directory.
TEST(InstallVadModel, VadDirectoryThatIsALinkIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::optional<std::string> copy_there;  // the file in the link's target directory
    bool target_exists;
    bool reused;
  };
  const Case cases[] = {
      {"equal copy behind the link", fake_model(), true, true},
      {"different copy behind the link", std::string("stale"), true, false},
      {"empty directory behind the link", std::nullopt, true, false},
      {"dangling link", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path target = dir.path() / "shared";
    if (c.target_exists) fs::create_directory(target);
    if (c.copy_there) write_file(target / "silero-v5.1.2.bin", *c.copy_there);
    fs::create_directory_symlink(target, dir.path() / "vad");

    auto result = install(dir.path() / "model.bin");
    if (c.reused) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, dir.path() / "vad" / "silero-v5.1.2.bin");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "File exists (os error 17)");
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "vad"));
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(names_in(target).size(), c.copy_there ? 1u : 0u);
      if (c.copy_there) {
        EXPECT_EQ(read_file(target / "silero-v5.1.2.bin"), *c.copy_there);
      }
    }
  }
}

TEST(InstallVadModel, PathWithoutParentInstallsNothing) {
  auto none = install("/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace ombrit::asr
