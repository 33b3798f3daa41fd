// Configuration parameters: loaded once per local run, then only read.

#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include "auth.h"
#include "paths.h"
#include "properties.h"
#include "util.h"

static Properties *configProperties; // the defaults
static Properties *userParameters;   // the site settings

static int configInitFunc(const char *path, const struct stat *, int kind, struct FTW *position) {
    if (kind != FTW_F || strcmp(path + position->base, "Config.properties") != 0)
        return 0;
    if (Error error = propertiesRead(configProperties, path))
        fatalError(error);
    return 0;
}

void configInit() {
    configProperties = newProperties("Config.properties", 300);
    // No flags: links are followed and mount points crossed. A missing or
    // unreadable tree leaves the defaults empty or partial, silently.
    nftw(paths::defaultsDir, configInitFunc, 20, 0);

    userParameters = newProperties("patch.conf", 20);
    if (Error error = propertiesRead(userParameters, paths::patchConf))
        fatalError(error);

    // secret.conf may be readable by the superuser alone. A user who holds
    // only the read authorization gave the privileges up for good at start
    // and cannot read it; that run goes on without it.
    if (!authPrivilegesKept())
        return;
    PrivilegesOn on;
    propertiesLoad(userParameters, paths::secretConf); // a malformed one stops here
}

const char *configFind(const char *key) {
    char host[257] = "";
    bool haveHost = gethostname(host, sizeof host - 1) == 0;
    for (const ConfLayer &layer : configLayers(key, haveHost ? host : nullptr)) {
        Properties *table = layer.kind == ConfLayer::Site ? userParameters : configProperties;
        if (const char *value = propertiesGet(table, layer.name.c_str()))
            return value;
    }
    return nullptr;
}

const char *configGet(const char *key) {
    if (const char *value = configFind(key))
        return value;
    fatal(EXIT_FAILED, _("Internal error:  attempt to retrieve undefined parameter %s\n"), key);
}
