// Edge coverage for g++-built code under LLVM's libFuzzer.
//
// g++ cannot emit libFuzzer's inline 8-bit counters, but it can call
// __sanitizer_cov_trace_pc() at every edge (-fsanitize-coverage=trace-pc).
// This file defines that hook and turns each call site into one of 65536
// counters, which it registers with libFuzzer as an inline counter table with
// a matching (fake) pc table. Collisions between call sites only merge
// features; they never hide a crash.
//
// The counters live in a shared anonymous mapping, so a child made by fork()
// (the whole-session harnesses run each input in one) counts into the same
// pages that libFuzzer clears and reads in the parent.
//
// Built WITHOUT coverage or sanitizer flags: the hook must not instrument
// itself. In a program without libFuzzer (a test linked against the
// instrumented libraries) the registration calls reach the sanitizer
// runtime's empty defaults and the counters are simply never read.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;

std::uint8_t* counters = nullptr;
std::uintptr_t pc_table[2 * kSlots];

struct Registration {
  Registration() {
    void* pages = mmap(nullptr, kSlots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      std::perror("coverage shim: mmap");
      std::abort();
    }
    counters = static_cast<std::uint8_t*>(pages);
    for (std::size_t i = 0; i < kSlots; ++i) {
      pc_table[2 * i] = i + 1;  // never 0: libFuzzer treats pc 0 as "none"
      pc_table[2 * i + 1] = 0;  // not a function entry
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
  }
};

// Before any instrumented constructor can run.
Registration registration __attribute__((init_priority(101)));

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  // An instrumented constructor that ran before ours finds no table yet.
  if (counters == nullptr) return;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uint64_t slot = (static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> 48;
  std::uint8_t& counter = counters[slot];
  if (counter != 0xFF) ++counter;  // saturate: a wrap to 0 would read as "not hit"
}

// g++ also traces floating-point comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
