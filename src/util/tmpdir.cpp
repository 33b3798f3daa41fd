// Temporary directories under /var/tmp.

#include "util.h"

char *mktmpdir() { fatal(EXIT_INTERNAL, _("%s: can't create temporary directory"), "/var/tmp"); }
void rmrf(const char *) {}
