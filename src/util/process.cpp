// Process hardening shared by mendctl and the tools.

#include "process.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "paths.h"
#include "util.h"

void fixStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int nfd = open(paths::devNull, fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd != fd)
            _exit(EXIT_FAILED); // nothing to report on: the descriptors are what is broken
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd)
            close(static_cast<int>(fd));
    }
}

static struct rlimit callerCoreLimit;
static bool coreLimited;

void limitCoreDumps() {
    if (getrlimit(RLIMIT_CORE, &callerCoreLimit) != 0)
        return;
    struct rlimit none = callerCoreLimit;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_CORE, &none) == 0)
        coreLimited = true;
}

void restoreCoreLimit() {
    if (coreLimited)
        setrlimit(RLIMIT_CORE, &callerCoreLimit);
}
