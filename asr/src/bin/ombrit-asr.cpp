// ombrit-asr: the speech-recognition sidecar. No arguments are read; requests
// arrive on standard input, replies leave on standard output.
#include "asr_main.h"

int main() {
  ombrit::asr::asr_main();
  return 0;
}
