// What every front does first, before it asks for a password or reads a key: the
// process is made one that leaves no image of its memory behind, and a file-size limit
// is made an ordinary write error.
#pragma once

// - no core file: the soft and hard core size limits are set to 0, and the process is
//   marked not dumpable (which also keeps other processes of the same user without
//   privileges from attaching to it or reading its memory);
// - SIGXFSZ is ignored: a write past the file-size limit then fails with EFBIG and is
//   reported like any write error (a full disk), instead of killing the process in the
//   middle of writing a file.
// Each step is independent of the others and cannot be undone by this process short
// of raising the limit again. Returns false when one of them was refused by the
// system; the others are in place all the same.
bool protect_process();
