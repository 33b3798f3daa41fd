// Path names composed from parts, never cut at the platform's limit.

#include "util.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

std::string composePath(int status, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring call uses up ap, so the formatting call needs its own copy.
    va_copy(again, ap);
    int length = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (length < 0)
        fatal_perror(EXIT_INTERNAL, nullptr);
    std::string path(static_cast<size_t>(length), '\0');
    vsnprintf(path.data(), path.size() + 1, format, again);
    va_end(again);
    // PATH_MAX counts the terminator: with a limit of 4096, 4095 bytes pass and 4096 end the run.
    if (path.size() >= PATH_MAX)
        fatal(status, _("%s: path name too long"), path.c_str());
    return path;
}
