// Model files that change while ombrit-asr loads them: a speech model cut or
// rewritten in place after its check, and a voice-activity file swapped for
// a FIFO or a link to standard input right after the program opened it.
// In process, the change falls exactly between the check and the load. End
// to end, a watch acts the moment the program opens the file: for the
// voice-activity file a fanotify permission event holds the program's open
// until the swap is done (an inotify watch where fanotify is not allowed);
// for the speech model an inotify watch lets the change land anywhere in the
// load, before or after the check, and either way it must be refused.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "asr_process.h"
#include "whisper_binding.h"

namespace ombrit::asr {
namespace {

namespace fs = std::filesystem;
using testing::carregar;
using testing::LOADED_ON_CPU;
using testing::NO_CONTEXT;
using testing::PING_REPLY;
using testing::request;
using testing::run_asr;
using testing::ScratchDir;
using testing::transcrever;

const char* const SILENCE_TRANSCRIBED = R"({"idioma":null,"ok":true,"texto":""})";
const std::string kPing = request(R"("cmd":"ping")");

// Runs `action` once, on its own thread, the moment something opens the file
// `watched`. Holding the open: with a fanotify permission event the opener
// waits until the action is done (every later open of the file is let
// through at once); without, or where fanotify is not allowed, an inotify
// watch reports the open after it happened. The action must not open the
// file itself.
class OnOpen {
 public:
  enum Mode { HoldTheOpen, AfterTheOpen };

  OnOpen(const fs::path& watched, Mode mode, std::function<void()> action) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (mode == HoldTheOpen) {
      fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
      if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, watched.c_str()) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      holding_ = fd_ >= 0;
    }
    if (!holding_) {
      fd_ = ::inotify_init1(IN_CLOEXEC);
      EXPECT_GE(fd_, 0);
      EXPECT_GE(::inotify_add_watch(fd_, watched.c_str(), IN_OPEN), 0) << watched;
    }
    thread_ = std::thread([this, action = std::move(action)] { serve(action); });
  }
  ~OnOpen() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  [[nodiscard]] bool fired() const { return fired_; }

 private:
  void serve(const std::function<void()>& action) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, 120'000) > 0 && (fds[1].revents & POLLIN) == 0) {
      alignas(fanotify_event_metadata) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      if (!fired_) {
        action();
        fired_ = true;
      }
      if (!holding_) return;
      // Let every held open go on.
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        const fanotify_response response{event->fd, FAN_ALLOW};
        EXPECT_EQ(::write(fd_, &response, sizeof response), static_cast<ssize_t>(sizeof response));
        ::close(event->fd);
      }
    }
  }

  int fd_ = -1;
  int stop_;
  bool holding_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Offset of the first tensor entry of a generated model.
std::size_t first_tensor_offset(const std::string& model) {
  std::int32_t value = 0;
  std::size_t at = 48;  // magic and header
  std::memcpy(&value, model.data() + at, 4);
  at += 8 + static_cast<std::size_t>(value) * 201 * 4;  // mel filters
  std::memcpy(&value, model.data() + at, 4);
  at += 4;
  for (std::int32_t i = 0, n = value; i < n; ++i) {
    std::uint32_t length = 0;
    std::memcpy(&length, model.data() + at, 4);
    at += 4 + length;
  }
  return at;
}

void overwrite(const fs::path& file, std::size_t at, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string i32_bytes(std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

struct Change {
  const char* what;
  // Changes the model at `file`, whose original bytes are `model`.
  std::function<void(const fs::path& file, const std::string& model)> apply;
};

// What a host or a copy can do to a model file while it loads.
std::vector<Change> changes_during_a_load() {
  return {
      {"first tensor's dimension count set to 100",
       [](const fs::path& f, const std::string& m) { overwrite(f, first_tensor_offset(m), i32_bytes(100)); }},
      {"cut right before the tensors",
       [](const fs::path& f, const std::string& m) { fs::resize_file(f, first_tensor_offset(m)); }},
      {"cut to nothing, as cp does first", [](const fs::path& f, const std::string&) { fs::resize_file(f, 0); }},
  };
}

// In process, the change falls exactly between the check and whisper.cpp's
// load: every one is refused. A file renamed over the path is not a change
// of the file the program holds, which loads as it was checked.
TEST(ModelLoadRace, ChangeBetweenCheckAndLoadIsRefused) {
  ScratchDir dir;
  const fs::path model = testing::write_random_model(dir.path());
  const std::string bytes = testing::read_file(model);
  const whisper_context_params params = recognition_context_params(false);
  std::vector<Change> changes = changes_during_a_load();
  // Weights are not checked, only read by the load; a change that keeps the
  // size shows in the modification time (set far back first, so that a
  // coarse file-system clock cannot hide it).
  changes.push_back({"one weight byte changed in place", [](const fs::path& f, const std::string& m) {
                       overwrite(f, m.size() - 1, std::string(1, '\x55'));
                     }});
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    testing::write_file(model, bytes);
    const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), long_ago, 0), 0);
    auto checked = open_checked_model(model.string(), params);
    ASSERT_TRUE(checked);
    change.apply(model, bytes);
    auto context = load_checked_model(*checked, params);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, EngineError::ContextNotCreated);
  }
  testing::write_file(model, bytes);
  auto checked = open_checked_model(model.string(), params);
  ASSERT_TRUE(checked);
  testing::write_file(dir.path() / "other.bin", "not a model");
  fs::rename(dir.path() / "other.bin", model);
  EXPECT_TRUE(load_checked_model(*checked, params));
}

// End to end, each change is made the moment the program opens the model:
// the load is refused whether the check or the load meets the change, the
// model loaded before keeps transcribing, and the program answers on.
TEST(ModelLoadRace, ModelChangedWhileItLoadsIsRefusedAndTheOldModelStays) {
  ScratchDir dir;
  const fs::path first = testing::write_random_model(dir.path(), "first.bin");
  const fs::path model = testing::write_random_model(dir.path(), "second.bin");
  const std::string bytes = testing::read_file(model);
  const std::string silence = testing::silence_pcm(0.05);
  for (const Change& change : changes_during_a_load()) {
    SCOPED_TRACE(change.what);
    testing::write_file(model, bytes);
    OnOpen watch(model, OnOpen::AfterTheOpen, [&] { change.apply(model, bytes); });
    const auto result = run_asr({.input = carregar(first) + carregar(model) + transcrever(silence) + kPing,
                                 .timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(watch.fired());
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(),
              (std::vector<std::string>{LOADED_ON_CPU, NO_CONTEXT, SILENCE_TRANSCRIBED, PING_REPLY}));
    EXPECT_EQ(result.err, "");
  }
}

// The voice-activity file is swapped the moment the program opens it to
// compare it with the built-in model: for a FIFO without a writer, and for a
// link to the program's own standard input. The program never opens it again
// (the context is made from the built-in bytes), so the load neither blocks
// nor eats the host's next request, and voice activity is measured.
TEST(ModelLoadRace, VoiceActivityFileSwappedDuringTheLoad) {
  struct Swap {
    const char* what;
    std::function<void(const fs::path& in)> make;  // creates the replacement at `in`
  };
  const Swap swaps[] = {
      {"a FIFO", [](const fs::path& in) { ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0); }},
      {"a link to standard input", [](const fs::path& in) { fs::create_symlink("/proc/self/fd/0", in); }},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    ScratchDir dir;
    const fs::path model = testing::write_repeating_model(dir.path());
    // A first run installs the voice-activity file.
    ASSERT_EQ(run_asr({.input = carregar(model)}).lines(), std::vector<std::string>{LOADED_ON_CPU});
    const fs::path vad_file = dir.path() / "vad" / "silero-v5.1.2.bin";
    const fs::path replacement = dir.path() / "vad" / "replacement";
    swap.make(replacement);
    OnOpen watch(vad_file, OnOpen::HoldTheOpen, [&] { fs::rename(replacement, vad_file); });
    // Silence with voice activity measured is little speech, and the
    // repeating model's "olá" is then filtered out.
    const auto result = run_asr({.input = carregar(model) + kPing + transcrever(testing::silence_pcm(1.0)) + kPing,
                                 .timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(watch.fired());
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited_zero()) << result.wait_status;
    EXPECT_EQ(result.lines(),
              (std::vector<std::string>{LOADED_ON_CPU, PING_REPLY, SILENCE_TRANSCRIBED, PING_REPLY}));
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace ombrit::asr
