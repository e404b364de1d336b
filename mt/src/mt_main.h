// mt_main: the command loop of ombrit-mt.
#pragma once

namespace ombrit::mt {

// Reads requests from standard input and answers each on standard output until
// end of input, "sair", an unreadable request (after its error reply) or a
// failed reply write; then releases the model and returns. "abortar" ends the
// process at once with abort(), releasing nothing.
void mt_main();

}  // namespace ombrit::mt
