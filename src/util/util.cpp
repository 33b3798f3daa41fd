// Memory, the fatal exit and the presence checks.

#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

// In fuzz builds every exit throws instead, so that the driver goes on and
// destructors close what was opened.
[[noreturn]] static void exitWith(int status) {
#ifdef MENDCTL_FUZZ
    throw FatalExit{status};
#else
    exit(status);
#endif
}

void *safeMalloc(size_t size) {
    void *p = malloc(size);
    if (p == nullptr) {
        errno = ENOMEM;
        fatal_perror(EXIT_INTERNAL, nullptr);
    }
    return p;
}

char *safeStrdup(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(safeMalloc(n));
    memcpy(copy, text, n);
    return copy;
}

char *safeStrndup(const char *text, int n) {
    size_t count = 0;
    if (n > 0)
        count = strnlen(text, static_cast<size_t>(n));
    char *copy = static_cast<char *>(safeMalloc(count + 1));
    memcpy(copy, text, count);
    copy[count] = '\0';
    return copy;
}

void fatal(int status, const char *format, ...) {
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
        fputc('\n', stderr);
    }
    exitWith(status);
}

void fatal_perror(int status, const char *text) {
    perror(text);
    fatal(status, nullptr);
}

static void outOfMemory() {
    errno = ENOMEM;
    fatal_perror(EXIT_INTERNAL, nullptr);
}

void installOutOfMemoryHandler() { std::set_new_handler(outOfMemory); }

void checkAbsolute(const char *path) {
    if (path[0] != '/')
        fatal(EXIT_USAGE, _("%s:  not an absolute path"), path);
}

void checkFixwise(const char *path) {
    if (access(path, X_OK) != 0)
        fatal(EXIT_NO_ENGINE, _("This command requires Fixwise, but Fixwise is not installed."));
}

int cim_client_available(const char *path) { return access(path, X_OK) == 0 ? 1 : 0; }

int waitExitCode(int status) {
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xff;
}
