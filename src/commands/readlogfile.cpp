// The relay of the install tool's log file.

#include "readlogfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "auth.h"
#include "util.h"

static char *logfile;

// Entries 1, 3, 5 and 6 only switch the suppression and let the line go on,
// so the empty line and the "Original package not installed" line that end a
// stretch are dropped by the entries after them.
// clang-format off
static Filter logFilter[] = {
    {"^$",                                      filterEndIgnore,   nullptr},
    {"^$",                                      filterIgnore,      nullptr},
    {"^This appears to be",                     filterStartIgnore, nullptr},
    {"^Dryrun complete",                        filterIgnore,      nullptr},
    {"^Package not patched",                    filterStartIgnore, nullptr},
    {"^Original package not installed",         filterEndIgnore,   nullptr},
    {"^Original package not installed",         filterIgnore,      nullptr},
    {"^No changes were made",                   filterIgnore,      nullptr},
    {"^Installation of <[^>]*> was successful", filterIgnore,      nullptr},
    {nullptr,                                   filterError,       nullptr},
};
// clang-format on

// The path comes from the install tool's output, which a patch's own scripts
// can write to: open it with the invoking user's rights also when a second
// log line arrives while the tool runs with the privileges on.
static int openLog(const char *path) {
    int fd;
    int saved;
    {
        PrivilegesOff off;
        // Without waiting: a FIFO named as the log must not stall the run while
        // the install tool waits on its output. Its end of input comes at once.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        saved = errno;
    }
    errno = saved;
    return fd;
}

int filterLogFile(const char *, const char *capture) {
    if (logfile != nullptr) {
        int fd = openLog(logfile);
        if (fd < 0)
            fprintf(stderr, "%s: %s\n", escapeControls(logfile).c_str(), strerror(errno));
        else
            filterfd(fd, logFilter);
        free(logfile);
        logfile = nullptr;
    }
    if (capture != nullptr)
        logfile = safeStrdup(capture);
    return 1;
}
