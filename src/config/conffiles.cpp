// The configuration's files, loaded once for mendctl and the tools alike.
// Kept apart from configInit, which switches privileges: the tools link this.

#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "properties.h"
#include "util.h"

Error confReadFile(const std::string &path, bool followLink, Properties **table) {
    *table = nullptr;
    // A site file that is a symbolic link is refused, not read through; what
    // is checked is also what is loaded.
    int fd = open(path.c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    int err = fd < 0 ? errno : 0;
    struct stat st;
    if (fd >= 0 && (err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL) != 0)
        close(fd);
    FILE *in = err == 0 ? fdopen(fd, "r") : nullptr;
    if (err == 0 && in == nullptr) {
        err = errno;
        close(fd);
    }
    if (err != 0)
        return Error{EXIT_FAILED, path + ": " + strerror(err), err};
    *table = newProperties(path.c_str(), 300);
    Error error = propertiesReadStream(*table, in, path.c_str());
    fclose(in);
    if (error) {
        propertiesFree(*table);
        *table = nullptr;
    }
    return error;
}

Error confReadPlain(const char *path, Properties **table) {
    *table = newProperties(path, 300);
    Error error = propertiesRead(*table, path);
    if (error) {
        propertiesFree(*table);
        *table = nullptr;
    }
    return error;
}

namespace {
std::vector<std::string> walked;

int visit(const char *path, const struct stat *, int kind, struct FTW *pos) {
    if (kind == FTW_F && strcmp(path + pos->base, "Config.properties") == 0)
        walked.emplace_back(path);
    return 0;
}

Error readOne(const ConfReading &how, const char *path, bool followLink, Properties **table) {
    if (how.strict)
        return confReadFile(path, followLink, table);
    return confReadPlain(path, table);
}
} // namespace

ConfFiles::~ConfFiles() {
    for (const auto *list : {&defaults, &site})
        for (const ConfSource &s : *list)
            propertiesFree(s.table);
}

Error confLoad(const ConfReading &how, ConfFiles *files) {
    walked.clear();
    // No flags: links are followed and mount points crossed, in directory
    // order. A missing or unreadable tree leaves the defaults empty or
    // partial, silently.
    nftw(paths::defaultsDir, visit, 20, 0);
    for (const auto &file : walked) {
        Properties *table = nullptr;
        if (Error error = readOne(how, file.c_str(), true, &table))
            return error;
        files->defaults.push_back(ConfSource{file, table, false});
    }
    Properties *table = nullptr;
    if (Error error = readOne(how, paths::patchConf, !how.strict, &table))
        return error;
    files->site.push_back(ConfSource{paths::patchConf, table, false});
    // secret.conf may be readable by the superuser alone: one that cannot be
    // read is passed over, a malformed one is not.
    Error error = how.readSecret != nullptr ? how.readSecret(paths::secretConf, &table)
                                            : readOne(how, paths::secretConf, false, &table);
    if (error && error.err == 0)
        return error;
    if (!error)
        files->site.push_back(ConfSource{paths::secretConf, table, true});
    return {};
}

const char *confFind(const ConfFiles &files, const std::string &key, const char *host,
                     ConfHit *hit) {
    for (const ConfLayer &layer : configLayers(key, host)) {
        const auto &sources = layer.kind == ConfLayer::Site ? files.site : files.defaults;
        // The file loaded last wins, as in one table loaded file by file.
        for (auto s = sources.rbegin(); s != sources.rend(); ++s)
            if (const char *v = propertiesGet(s->table, layer.name.c_str())) {
                if (hit != nullptr)
                    *hit = ConfHit{v, layer.label, layer.name, &*s};
                return v;
            }
    }
    return nullptr;
}
