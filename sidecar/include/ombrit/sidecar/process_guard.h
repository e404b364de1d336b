// What both programs do to their process before the command loop starts:
// keep the three standard descriptors taken, turn a file-size limit into a
// write error, and end engine faults without anything on the reply channel.
#pragma once

namespace ombrit {

// Opens /dev/null (read-only for 0, write-only for 1 and 2) on each of the
// standard descriptors that is closed, so that no file opened later by the
// program or an engine can take one of those numbers and receive replies or
// diagnostics. A closed standard input then reads as end of input and replies
// to a closed standard output are discarded, as before. Must run before
// anything else in the process opens a file; a descriptor that stays closed
// (no /dev/null) is left to the readers' and writers' own handling.
void reserve_standard_descriptors() noexcept;

// Sets SIGXFSZ to be ignored, so that a write past the host's file-size limit
// (RLIMIT_FSIZE, `ulimit -f`) fails with EFBIG and takes the writer's error
// path instead of ending the process. The ignored disposition is inherited by
// any program exec'd from this process (the sidecars start none).
void ignore_file_size_signal() noexcept;

// The engines' fault report: `message` (one engine assertion, possibly holding
// line feeds) written to standard error as one line, line feeds and carriage
// returns turned into spaces. Nothing else is started; the engine aborts after.
void write_engine_fault_line(const char* message) noexcept;

// Replaces a terminate handler an engine may have installed (ggml's starts a
// debugger whose output lands on standard output) by the standard library's
// verbose one: the exception's name and what() on standard error, then abort.
void restore_default_terminate_handler() noexcept;

}  // namespace ombrit
