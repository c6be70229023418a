// The key generator's progress callback, on its own so that a window showing progress
// needs nothing else of the command block.
#pragma once

#include <functional>

// Called by the key generator at each progress event with its stage and counter;
// returning false stops the generation, which then fails (the desktop program's
// progress window may be closed while a key is made on another thread).
using ProgressCallback = std::function<bool(int, int)>;
