// Process hardening shared by mendctl and the tools.

#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "paths.h"
#include "util.h"

// Kernels before close_range: the descriptors the kernel lists as open.
// Closing one does not move the others in the listing, so one pass suffices.
static bool closeListedDescriptors(std::span<const int> keep = {}) {
    DIR *dir = opendir(paths::openDescriptors);
    if (dir == nullptr)
        return false;
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        char *end;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd > 2 && fd != own && fd <= INT_MAX &&
            std::find(keep.begin(), keep.end(), fd) == keep.end())
            close(static_cast<int>(fd));
    }
    closedir(dir);
    return true;
}

// Without /proc: every number below the descriptor limit, but no more than a
// fixed count of calls, since the limit may be effectively infinite.
static void closeDescriptorsBelowLimit(std::span<const int> keep = {}) {
    constexpr long bound = 65536;
    long max = sysconf(_SC_OPEN_MAX);
    if (max <= 0 || max > bound)
        max = max <= 0 ? 1024 : bound;
    for (long fd = 3; fd < max; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end())
            close(static_cast<int>(fd));
}

void fixStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int nfd = open(paths::devNull, fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd != fd)
            _exit(EXIT_FAILED); // nothing to report on: the descriptors are what is broken
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0 && !closeListedDescriptors())
        closeDescriptorsBelowLimit();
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

void closeDescriptorsExcept(std::span<const int> keep) {
    // close_range over the gaps between the kept ones, in ascending order.
    unsigned sorted[8];
    size_t n = 0;
    for (int fd : keep) {
        if (fd <= 2 || n == 8)
            continue;
        size_t at = n++;
        for (; at > 0 && sorted[at - 1] > static_cast<unsigned>(fd); --at)
            sorted[at] = sorted[at - 1];
        sorted[at] = static_cast<unsigned>(fd);
    }
    unsigned from = 3;
    bool ranged = true;
    for (size_t i = 0; i <= n && ranged; ++i) {
        unsigned upto = i < n ? sorted[i] : ~0U;
        if (upto > from)
            ranged = syscall(SYS_close_range, from, i < n ? upto - 1 : ~0U, 0U) == 0;
        if (i < n)
            from = sorted[i] + 1;
    }
    if (!ranged && !closeListedDescriptors(keep))
        closeDescriptorsBelowLimit(keep);
}
