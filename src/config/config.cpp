// Configuration parameters: loaded once per local run, then only read.

#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "auth.h"
#include "paths.h"
#include "properties.h"
#include "util.h"

int propertiesLoad(Properties *table, const char *path) {
    Error error = propertiesRead(table, path);
    if (error && error.err == 0)
        fatalError(error);
    errno = error.err;
    return error ? -1 : 0;
}

// Never destroyed: values handed out stay valid until the process ends.
static ConfFiles &files = *new ConfFiles;

// secret.conf may be readable by the superuser alone. A user who holds only
// the read authorization gave the privileges up for good at start and cannot
// read it; that run goes on without it.
static Error readSecret(const char *path, Properties **table) {
    if (!authPrivilegesKept())
        return Error{EXIT_FAILED, "", EPERM};
    PrivilegesOn on;
    return confReadPlain(path, table);
}

void configInit() {
    if (Error error = confLoad(ConfReading{false, readSecret}, &files))
        fatalError(error);
}

const char *configFind(const char *key) {
    char host[257] = "";
    bool haveHost = gethostname(host, sizeof host - 1) == 0;
    return confFind(files, key, haveHost ? host : nullptr);
}

const char *configGet(const char *key) {
    if (const char *value = configFind(key))
        return value;
    fatal(EXIT_FAILED, _("Internal error:  attempt to retrieve undefined parameter %s\n"), key);
}
