// Compiled into every program that links an engine (the INTERFACE_SOURCES of
// ombrit::llama and ombrit::whisper in engines.cmake).
//
// ggml's OpenMP workers meet at a barrier after every step of a graph and, in
// between graphs, wait for the next one. libgomp lets a waiting thread spin for
// GOMP_SPINCOUNT rounds before it sleeps: 300,000 by default, several
// milliseconds. When other programs keep every core busy, the spinning workers
// use up their time slices while the one they wait for has been preempted, and
// a transcription takes ten times as long. Sleeping at once (passive waiting)
// costs every barrier a wake-up instead, which doubles the time of ombrit-asr on
// an idle machine (its voice-activity pass runs hundreds of small graphs). A
// bound of 10,000 rounds, a fraction of a millisecond, keeps the idle speed and
// gives a waiting worker's processor back under load.
//
// libgomp reads the setting once, in its own initialiser. engines.cmake links
// libgomp statically, which makes that initialiser one of the program's own
// constructors, and this one runs before it (priority 101, the earliest a
// program may use). A spin count or wait policy set by the host is kept.
#include <cstdlib>

namespace {

__attribute__((constructor(101))) void bound_openmp_spin() {
  if (std::getenv("GOMP_SPINCOUNT") == nullptr && std::getenv("OMP_WAIT_POLICY") == nullptr) {
    ::setenv("GOMP_SPINCOUNT", "10000", 0);
  }
}

}  // namespace
