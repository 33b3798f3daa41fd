// Filtered command execution.

#include "util.h"

int filterIgnore(const char *, const char *) { return 1; }
int filterPrint(const char *, const char *) { return 1; }
int filterError(const char *, const char *) { return 1; }
int filterStartIgnore(const char *, const char *) { return 0; }
int filterEndIgnore(const char *, const char *) { return 0; }
void doFilter(Filter *, const char *) {}
void filterfd(int, Filter *) {}
int runl(const char *, ...) { return 1; }
int arglist_runFilter(Filter *, Filter *, const char *, const ArgList &) { return 1 << 8; }
int runlFilter(Filter *, Filter *, const char *, ...) { return 1 << 8; }
