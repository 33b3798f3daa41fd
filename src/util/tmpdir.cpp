// Temporary directories under /var/tmp.

#include "util.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"

char *mktmpdir() {
    // mkdir fails on any name that exists, a planted link included, so a
    // directory is never shared or taken over. Only even counters are used:
    // 500 names per process, those the suite has always used.
    char name[4096];
    for (int counter = 0; counter < 1000; counter += 2) {
        snprintf(name, sizeof name, "%s/patchsort.%ld.%d", paths::tmpBase,
                 static_cast<long>(getpid()), counter);
        if (mkdir(name, 0755) == 0)
            return safeStrdup(name);
    }
    fatal(EXIT_INTERNAL, _("%s: can't create temporary directory"), paths::tmpBase);
}

void rmrf(const char *directory) {
    if (runl(paths::rm, "rm", "-rf", directory, nullptr) != 0)
        fatal(EXIT_INTERNAL, _("%s: rm -rf failed"), directory);
}
