// Configuration parameters (loaded once per local run).

#include "config.h"

#include "util.h"

void configInit() {}

const char *configGet(const char *key) {
    fatal(EXIT_FAILED, _("Internal error:  attempt to retrieve undefined parameter %s\n"), key);
}
