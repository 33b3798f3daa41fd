// The relay of the install tool's log file.

#include "readlogfile.h"

#include "util.h"

int filterLogFile(const char *, const char *) { return 1; }
