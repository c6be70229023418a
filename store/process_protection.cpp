#include "store/process_protection.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

bool protect_process() {
    const rlimit no_core{0, 0};
    bool all = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    // A core limit of 0 is ignored when the kernel pipes cores to a helper program,
    // and gcore or a debugger does not ask it at all: not dumpable stops both.
    all = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && all;
    all = ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && all;
    return all;
}
