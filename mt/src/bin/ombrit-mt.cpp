// ombrit-mt: the translation sidecar. Takes no arguments; speaks the request
// protocol on its standard streams.
#include "mt_main.h"
#include "ombrit/sidecar/process_guard.h"

// Runs before every other constructor of the program (the engines' included):
// a standard descriptor the host left closed is taken by /dev/null before any
// file can be opened on its number, and a write past the host's file-size
// limit fails with an error instead of killing the process.
[[gnu::constructor(101)]] static void guard_process_first() {
  ombrit::reserve_standard_descriptors();
  ombrit::ignore_file_size_signal();
}

int main() {
  ombrit::mt::mt_main();
  return 0;
}
