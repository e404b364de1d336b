// Runs ombrit-asr as a child process over pipes, and makes test inputs.
#include "asr_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ombrit/test_models/whisper_model.h"

namespace ombrit::asr::testing {
namespace fs = std::filesystem;

bool RunResult::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

bool RunResult::killed_by(int signal) const {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal;
}

std::vector<std::string> RunResult::lines() const {
  std::vector<std::string> out_lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    if (end == std::string::npos) {
      out_lines.push_back(out.substr(start));
      break;
    }
    out_lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return out_lines;
}

namespace {

[[noreturn]] void child_fail(const char* what) {
  const int err = errno;
  dprintf(STDERR_FILENO, "child set-up failed: %s: %s\n", what, std::strerror(err));
  _exit(127);
}

void apply_env(const RunOptions& options) {
  bool disable_given = false, visible_given = false;
  for (const auto& [name, value] : options.env) {
    disable_given |= name == "OMBRIT_DISABLE_GPU";
    visible_given |= name == "GGML_VK_VISIBLE_DEVICES";
  }
  if (!disable_given) setenv("OMBRIT_DISABLE_GPU", "1", 1);
  if (!visible_given) unsetenv("GGML_VK_VISIBLE_DEVICES");
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// `count` processors of the test's affinity set, starting at the one the test
// runs on, so that parallel tests spread over the machine.
cpu_set_t processor_subset(unsigned count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (count == 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return allowed;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  cpu_set_t subset;
  CPU_ZERO(&subset);
  const int here = sched_getcpu();
  std::size_t start = 0;
  while (start < cpus.size() && cpus[start] < here) ++start;
  for (unsigned k = 0; k < count && k < cpus.size(); ++k) CPU_SET(cpus[(start + k) % cpus.size()], &subset);
  return subset;
}

}  // namespace

RunResult run_asr(const RunOptions& options) {
  RunResult result;
  const cpu_set_t processors = processor_subset(options.processors);
  const std::string binary = options.binary.empty() ? std::string(OMBRIT_ASR_BINARY) : options.binary.string();
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    if (dup2(in_pipe[0], STDIN_FILENO) < 0 || dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
        dup2(err_pipe[1], STDERR_FILENO) < 0) {
      child_fail("dup2");
    }
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) child_fail("chdir");
    apply_env(options);
    if (CPU_COUNT(&processors) > 0 && sched_setaffinity(0, sizeof processors, &processors) != 0) {
      child_fail("sched_setaffinity");
    }
    if (options.uid) {
      if (setgroups(0, nullptr) != 0 || setgid(*options.uid) != 0 || setuid(*options.uid) != 0) {
        child_fail("setuid");
      }
    }
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    child_fail("exec");
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  if (options.close_stdout_early) {
    close(out_fd);
    out_fd = -1;
  }
  // The parent must survive a child that stops reading.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    std::array<pollfd, 3> fds{{{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    if (in_fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (int k : {1, 2}) {
      int& fd = k == 1 ? out_fd : err_fd;
      if (fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (k == 1 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
  }
  while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string request(const std::string& fields, const std::string& payload) {
  std::string line = "{" + fields;
  if (!payload.empty()) line += ",\"bytes\":" + std::to_string(payload.size());
  return line + "}\n" + payload;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "ombrit-asr-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have left a directory without permissions behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file;
}

namespace {

void open_to_all(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
}

}  // namespace

fs::path write_random_model(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  test_models::write_whisper_model(file, {});
  open_to_all(file);
  return file;
}

fs::path write_repeating_model(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  test_models::WhisperModelOptions options;
  options.repeating_word = " olá";
  test_models::write_whisper_model(file, options);
  open_to_all(file);
  return file;
}

fs::path copy_into(const fs::path& dir, const fs::path& file) {
  const fs::path copy = dir / file.filename();
  std::error_code ec;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << file << ": " << ec.message();
  open_to_all(copy);
  return copy;
}

std::string spoken_sentence_pcm() {
  static const std::string pcm = [] {
    ScratchDir dir;
    const fs::path wav = dir.path() / "speech.wav";
    const fs::path raw = dir.path() / "speech.raw";
    const std::string speak = std::string(OMBRIT_ESPEAK_NG) + " -v pt-br -w '" + wav.string() +
                              "' 'O rato roeu a roupa do rei de Roma, e a rainha resolveu remendar.'";
    const std::string convert = std::string(OMBRIT_SOX) + " '" + wav.string() +
                                "' -t raw -r 16000 -c 1 -b 16 -e signed-integer -L '" + raw.string() + "'";
    const auto missing = [](std::string_view tool) { return tool.empty() || tool.ends_with("NOTFOUND"); };
    if (missing(OMBRIT_ESPEAK_NG) || missing(OMBRIT_SOX)) {
      ADD_FAILURE() << "espeak-ng and sox are needed to make the speech fixture";
      return std::string();
    }
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) {
      ADD_FAILURE() << "could not make the speech fixture: " << speak << " / " << convert;
      return std::string();
    }
    return read_file(raw);
  }();
  return pcm;
}

std::string silence_pcm(double seconds) {
  return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0');
}

}  // namespace ombrit::asr::testing
