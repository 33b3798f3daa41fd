// The tools' view of the configuration.

#include "engineconf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "properties.h"
#include "toolmain.h"
#include "util.h"

std::string confLoadFile(const std::string &path, bool optional, Properties **table,
                         bool *malformed, bool followLink) {
    *table = nullptr;
    *malformed = false;
    // A site file that is a symbolic link is refused, not read through; what
    // is checked is also what is loaded.
    int fd = open(path.c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (optional && errno == ENOENT)
            return "";
        return path + ": " + strerror(errno);
    }
    struct stat st;
    if (int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL; error != 0) {
        close(fd);
        return path + ": " + strerror(error);
    }
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        int error = errno;
        close(fd);
        return path + ": " + strerror(error);
    }
    *table = newProperties(path.c_str(), 300);
    Error error = propertiesReadStream(*table, in, path.c_str());
    *malformed = error && error.err == 0;
    fclose(in);
    if (error) {
        propertiesFree(*table);
        *table = nullptr;
    }
    return error.message;
}

namespace {
std::vector<std::string> walked;

int visit(const char *path, const struct stat *, int kind, struct FTW *pos) {
    if (kind == FTW_F && strcmp(path + pos->base, "Config.properties") == 0)
        walked.emplace_back(path);
    return 0;
}

} // namespace

std::string EngineConf::load() {
    char name[257] = "";
    gethostname(name, sizeof name - 1);
    host_ = name;
    walked.clear();
    // The walk of configInit: links followed, directory order, no sorting.
    nftw(paths::defaultsDir, visit, 20, 0);
    for (const auto &file : walked) {
        Properties *table = nullptr;
        bool malformed = false;
        if (std::string error = confLoadFile(file, false, &table, &malformed, true); !error.empty())
            return error;
        defaults_.push_back(ConfSource{file, table, false});
    }
    for (const char *file : {paths::patchConf, paths::secretConf}) {
        bool secret = file == paths::secretConf;
        Properties *table = nullptr;
        bool malformed = false;
        std::string error = confLoadFile(file, secret, &table, &malformed);
        if (!error.empty()) {
            // Like mendctl, a secret.conf that cannot be read is passed over.
            if (secret && !malformed)
                continue;
            return error;
        }
        if (table != nullptr)
            site_.push_back(ConfSource{file, table, secret});
    }
    return "";
}

const ConfSource *EngineConf::secretSource() const {
    for (const auto &s : site_)
        if (s.secret)
            return &s;
    return nullptr;
}

void EngineConf::override(const std::string &key, const std::string &value) {
    overrides_.emplace_back(key, value);
}

std::optional<ConfHit> EngineConf::lookup(const std::string &key) const {
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it)
        if (it->first == key)
            return ConfHit{it->second, N_("command line"), key, nullptr};
    for (const ConfLayer &layer : configLayers(key, host_.c_str())) {
        const auto &sources = layer.kind == ConfLayer::Site ? site_ : defaults_;
        // The file loaded last wins, as in one table loaded file by file.
        for (auto s = sources.rbegin(); s != sources.rend(); ++s)
            if (const char *v = propertiesGet(s->table, layer.name.c_str()))
                return ConfHit{v, layer.label, layer.name, &*s};
    }
    return std::nullopt;
}

std::vector<std::string> EngineConf::keys() const {
    std::set<std::string> keys;
    const std::string system = std::string("/") + systemQualifier;
    auto each = [](const ConfSource &s, auto &&f) {
        for (int b = 0; b < s.table->bucketCount; ++b)
            for (PropertyEntry *e = s.table->buckets[b]; e != nullptr; e = e->next)
                f(std::string(e->key));
    };
    for (const auto &s : defaults_)
        each(s, [&](const std::string &k) {
            if (k.ends_with(system + ".default"))
                keys.insert(k.substr(0, k.size() - system.size() - 8));
            else if (k.ends_with(".default"))
                keys.insert(k.substr(0, k.size() - 8));
        });
    for (const auto &s : site_)
        each(s, [&](const std::string &k) {
            if (k.ends_with(".default"))
                return;
            if (k.ends_with("@" + host_))
                keys.insert(k.substr(0, k.size() - host_.size() - 1));
            else if (k.ends_with(system))
                keys.insert(k.substr(0, k.size() - system.size()));
            else if (size_t at = k.rfind('@'); at != std::string::npos)
                keys.insert(k.substr(0, at));
            else
                keys.insert(k);
        });
    std::vector<std::string> result;
    for (const auto &k : keys)
        if (!k.empty() && lookup(k))
            result.push_back(k);
    return result;
}
