// Opening a model file that a request names: only ever a regular file, and
// without a moment in which something else put at the path gets opened.
#pragma once

namespace ombrit {

// Opens the regular file `path` names (symbolic links followed) for reading:
// non-blocking, never as a controlling terminal, closed on exec. The path is
// resolved once, to a handle that opens nothing (O_PATH); only when that
// handle is a regular file is it opened for reading, through
// "/proc/self/fd/N", which reaches that very file whatever the path names by
// then. So a FIFO, device or socket at the path, or put there at any moment,
// is never opened: nothing blocks, no driver acts. The descriptor, or -1 with
// errno set (ENODEV for anything but a regular file).
[[nodiscard]] int open_regular_file(const char* path) noexcept;

// "/proc/self/fd/N": a name by which another reader (an engine that wants a
// path) opens the very file `fd` holds.
[[nodiscard]] const char* descriptor_name(int fd, char (&buffer)[32]) noexcept;

}  // namespace ombrit
