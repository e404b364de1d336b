// Payload throughput through a pipe: ombrit-echo reading framed 64 MiB payloads
// against cat moving the same bytes. Prints both rates and their ratio.
//   payload_throughput <path-to-ombrit-echo> [rounds]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPayload = 64u << 20;
constexpr int kRequests = 4;

// Feeds `wire` to `argv` on its standard input; returns seconds until it exits.
double run_once(const char* const argv[], const std::string& wire) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // The clock starts before fork, so each time includes process start-up, exec and exit, not only
  // the transfer.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], STDIN_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    // The child closes its copy of the write end too; otherwise the pipe would keep a writer and
    // the program would never read end of input.
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[0]);
  // The same wire is written kRequests times back to back, so one run carries four framed
  // requests.
  for (int i = 0; i < kRequests; ++i) {
    const char* p = wire.data();
    std::size_t left = wire.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Closing the write end is what lets the child see end of input and exit, which waitpid then
  // waits for.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The middle element after sorting; with the default 7 rounds that is index 3.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ombrit-echo> [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string wire = "{\"cmd\":\"eco\",\"bytes\":" + std::to_string(kPayload) + "}\n";
  wire.append(kPayload, 'x');
  const char* echo[] = {argv[1], nullptr};
  const char* cat[] = {"/bin/cat", nullptr};
  std::vector<double> t_echo, t_cat;
  for (int r = 0; r < rounds; ++r) {
    t_echo.push_back(run_once(echo, wire));
    t_cat.push_back(run_once(cat, wire));
  }
  // Counts header bytes too: (header length + 67108864) * 4 / 1048576, just over 256 MiB per run.
  const double mib = static_cast<double>(wire.size()) * kRequests / (1 << 20);
  const double echo_rate = mib / median(t_echo);
  const double cat_rate = mib / median(t_cat);
  std::printf("ombrit-echo: %.0f MiB/s  cat: %.0f MiB/s  ratio: %.2f\n", echo_rate, cat_rate,
              echo_rate / cat_rate);
  return 0;
}
