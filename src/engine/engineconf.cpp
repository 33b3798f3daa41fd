// The tools' view of the configuration.

#include "engineconf.h"

#include <algorithm>
#include <set>
#include <unistd.h>

#include "properties.h"
#include "util.h"

// Reads the configuration files and answers questions about keys from them. load() must run first:
// it fills the host name and files that lookup() and keys() work on. Command-line values sit in a
// separate list that lookup() searches before the files, and keys() uses lookup() as its filter.
std::string EngineConf::load() {
    // The zeroed last byte is never handed out, so a host name cut short still ends in a null.
    char name[257] = "";
    gethostname(name, sizeof name - 1);
    host_ = name;
    return confLoad(ConfReading{true}, &files_).message;
}

// The result points into files_, so it must not outlive this object.
const ConfSource *EngineConf::secretSource() const {
    for (const auto &s : files_.site)
        if (s.secret)
            return &s;
    return nullptr;
}

void EngineConf::override(const std::string &key, const std::string &value) {
    overrides_.emplace_back(key, value);
}

std::optional<ConfHit> EngineConf::lookup(const std::string &key) const {
    // Searched backwards, so the last value given for a repeated key wins.
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it)
        if (it->first == key)
            return ConfHit{it->second, N_("command line"), key, nullptr};
    ConfHit hit{};
    if (confFind(files_, key, host_.c_str(), &hit) != nullptr)
        return hit;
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
    for (const auto &s : files_.defaults)
        each(s, [&](const std::string &k) {
            // Tested before plain ".default", which would match too and leave the system qualifier
            // in the name.
            if (k.ends_with(system + ".default"))
                keys.insert(k.substr(0, k.size() - system.size() - 8));
            else if (k.ends_with(".default"))
                keys.insert(k.substr(0, k.size() - 8));
        });
    for (const auto &s : files_.site)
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
    // Names cut from another host's entries may have no value here: "a@other" yields "a", dropped
    // unless some layer defines it.
    std::vector<std::string> result;
    for (const auto &k : keys)
        if (!k.empty() && lookup(k))
            result.push_back(k);
    return result;
}
