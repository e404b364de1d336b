// Pieces the benchmark programs share: a program driven over pipes, a machine
// kept busy by other processes, a scratch directory, and two sides timed in
// turns with the report of their run times.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ombrit::bench {

// `s` as a JSON string, quotes included, for request lines.
inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A fresh directory made from `name_template` (its last six characters
// "XXXXXX"), removed with all it holds when the object ends: on every way out,
// after the children declared later have ended.
class TempDir {
 public:
  explicit TempDir(std::string name_template) {
    if (::mkdtemp(name_template.data()) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = name_template;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with pipes on its standard input and output; standard error
// goes to /dev/null.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("posix_spawn " + args[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    ::close(to_child_);
    ::close(from_child_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  // Writes one request (its line and any payload) and returns the reply line
  // (without its line feed).
  std::string request(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_child_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write to child");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    while (true) {
      const std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return reply;
      }
      char buf[4096];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("child closed its output");
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// The processors this process may run on.
inline std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  return cpus;
}

// `count` processes that keep the machine busy for as long as the object
// lives, as other programs on a user's desktop do: each spins on plain
// arithmetic, at normal priority, pinned to one of this process's processors
// in turn (one per processor when `count` is their number). They start in the
// constructor and are killed in the destructor, or when this process dies.
class BusyMachine {
 public:
  explicit BusyMachine(unsigned count) {
    const std::vector<int> cpus = allowed_processors();
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        // Only async-signal-safe calls from here: the parent has threads.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
        if (!cpus.empty()) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[i % cpus.size()], &one);
          (void)sched_setaffinity(0, sizeof one, &one);
        }
        volatile unsigned long x = 0;
        while (true) x = x * 6364136223846793005ul + 1442695040888963407ul;
      }
      pids_.push_back(pid);
    }
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;
  ~BusyMachine() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      int status;
      ::waitpid(pid, &status, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// Wall times of one side, in milliseconds.
struct Times {
  std::vector<double> ms;

  [[nodiscard]] double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  }
  [[nodiscard]] double min() const { return ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()); }
  [[nodiscard]] double max() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
};

// One side of a comparison: a single run, whose wall time is measured.
using Side = std::function<void()>;

// Two sides compared with each other.
struct Pair {
  const char* a_name;
  const char* b_name;
  const char* meaning;
  Side a, b;
};

// How the sides of the pairs are run, from the command line.
struct DuelOptions {
  int rounds = 0;    // runs per side and pair
  int pause_ms = 0;  // untimed pause before each run
  std::optional<unsigned> busy;  // with it, every pair again with that many busy processes
  std::size_t pair_count = SIZE_MAX;  // only the first pairs

  // Takes --busy, --busy=N and --pairs=N; false for any other argument.
  bool take(const std::string& arg) {
    if (arg == "--busy") {
      busy = static_cast<unsigned>(allowed_processors().size());
    } else if (arg.starts_with("--busy=")) {
      busy = static_cast<unsigned>(std::stoul(arg.substr(7)));
    } else if (arg.starts_with("--pairs=")) {
      pair_count = std::stoul(arg.substr(8));
    } else {
      return false;
    }
    return true;
  }
};

// Both sides of a pair, one run each in turn (who goes first flips every
// round), each after the pause, so that load changes on the machine reach both
// alike and the side that ran last has gone idle.
inline std::pair<Times, Times> duel(const Pair& pair, const DuelOptions& options) {
  using Clock = std::chrono::steady_clock;
  Times times[2];
  for (int r = 0; r < options.rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int side = (r + k) % 2;
      if (options.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
      const auto start = Clock::now();
      (side == 0 ? pair.a : pair.b)();
      times[side].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  return {times[0], times[1]};
}

// The columns of a program's report: side names `name_width` wide, times and
// ratios `width` wide with `decimals` and `ratio_decimals` decimals,
// `ratio_gap` blanks between the idle and the busy ratio.
struct ReportLayout {
  int name_width;
  int width;
  int decimals;
  int ratio_decimals;
  int ratio_gap;
};

// The median of `t` with its fastest and slowest run.
inline std::string figure(const Times& t, const ReportLayout& layout) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%*.*f (%.*f-%.*f)", layout.width, layout.decimals, t.median(), layout.decimals,
                t.min(), layout.decimals, t.max());
  return buf;
}

// The machine's load averages, for the report.
inline std::string load_average() {
  std::string text;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, f) != nullptr) text = buf;
    std::fclose(f);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The lines before the figures; `runs` names what a side runs ("runs",
// "translations").
inline void print_settings(const char* runs, const DuelOptions& options) {
  const char* wait_policy = std::getenv("OMP_WAIT_POLICY");
  const char* spin_count = std::getenv("GOMP_SPINCOUNT");
  std::printf("%s per side and pair: %d, pause before each: %d ms; OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s\n", runs,
              options.rounds, options.pause_ms, wait_policy ? wait_policy : "(unset)",
              spin_count ? spin_count : "(unset)");
  if (options.busy) std::printf("busy mode: %u busy processes in the loaded rounds\n", *options.busy);
  std::printf("median ms (fastest-slowest)\n");
}

// Runs the pairs (the first options.pair_count of them) one after the other:
// each on the machine as it is, then, with options.busy, again while that many
// busy processes run; prints each pair's figures as soon as it is done.
inline void run_pairs(std::span<const Pair> pairs, const DuelOptions& options, const ReportLayout& layout) {
  const int w = layout.name_width;
  const int rw = layout.width;
  const int rd = layout.ratio_decimals;
  for (std::size_t p = 0; p < pairs.size() && p < options.pair_count; ++p) {
    const Pair& pair = pairs[p];
    std::printf("load before idle rounds: %s\n", load_average().c_str());
    const auto [a_idle, b_idle] = duel(pair, options);
    std::optional<std::pair<Times, Times>> loaded;
    if (options.busy) {
      BusyMachine machine(*options.busy);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      loaded = duel(pair, options);
    }
    std::printf("%s against %s (%s)\n", pair.a_name, pair.b_name, pair.meaning);
    std::printf("  %-*s idle %s", w, pair.a_name, figure(a_idle, layout).c_str());
    if (loaded) {
      std::printf("   busy %s   busy/idle %.2f", figure(loaded->first, layout).c_str(),
                  loaded->first.median() / a_idle.median());
    }
    std::printf("\n  %-*s idle %s", w, pair.b_name, figure(b_idle, layout).c_str());
    if (loaded) {
      std::printf("   busy %s   busy/idle %.2f", figure(loaded->second, layout).c_str(),
                  loaded->second.median() / b_idle.median());
    }
    std::printf("\n  %-*s idle %*.*f", w, "ratio", rw, rd, a_idle.median() / b_idle.median());
    if (loaded) {
      std::printf("%*s busy %*.*f", layout.ratio_gap, "", rw, rd, loaded->first.median() / loaded->second.median());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace ombrit::bench
