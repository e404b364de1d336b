// ombrit-mt: the translation sidecar. Takes no arguments; speaks the request
// protocol on its standard streams.
#include "mt_main.h"

int main() {
  ombrit::mt::mt_main();
  return 0;
}
