// ombrit-mt: the translation sidecar. Takes no arguments; speaks the request
// protocol on its standard streams.
#include "mt_main.h"
#include "ombrit/sidecar/process_guard.h"

// Runs before every other constructor of the program (the engines' included):
// a standard descriptor the host left closed is taken by /dev/null before any
// file can be opened on its number.
[[gnu::constructor(101)]] static void reserve_standard_descriptors_first() {
  ombrit::reserve_standard_descriptors();
}

int main() {
  ombrit::mt::mt_main();
  return 0;
}
