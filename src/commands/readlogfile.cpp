// The relay of the install tool's log file.

#include "readlogfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util.h"

static char *logfile;

// The switching entries let the line go on through the table.
// clang-format off
static Filter logFilter[] = {
    {"^$",                                      filterEndIgnore,   nullptr}, // ends a stretch,
    {"^$",                                      filterIgnore,      nullptr}, // and is dropped
    {"^This appears to be",                     filterStartIgnore, nullptr}, // starts one
    {"^Dryrun complete",                        filterIgnore,      nullptr},
    {"^Package not patched",                    filterStartIgnore, nullptr}, // starts one
    {"^Original package not installed",         filterEndIgnore,   nullptr}, // ends a stretch,
    {"^Original package not installed",         filterIgnore,      nullptr}, // and is dropped
    {"^No changes were made",                   filterIgnore,      nullptr},
    {"^Installation of <[^>]*> was successful", filterIgnore,      nullptr},
    {nullptr,                                   filterError,       nullptr},
};
// clang-format on

// The path comes from the install tool's output, which a patch's own scripts
// can write to: it is opened, like all of the relay, with the invoking user's
// rights, which are the only ones this process holds while a tool runs.
static int openLog(const char *path) {
    // Without waiting: a FIFO named as the log must not stall the run while
    // the install tool waits on its output. Its end of input comes at once.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
