// The tools' reader of patch metadata.

#include "patchinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops.h"
#include "marker.h"
#include "patchsort.h"
#include "util.h"

bool patchSplitId(const std::string &id, std::string *base, int *rev) {
    size_t hyphen = id.find('-');
    if (hyphen == std::string::npos)
        return false;
    *base = id.substr(0, hyphen);
    *rev = parserevision(id.c_str() + hyphen + 1);
    return true;
}

bool patchIsPlainId(const std::string &id) {
    size_t hyphen = id.find('-');
    if (hyphen == 0 || hyphen == std::string::npos || hyphen + 1 == id.size() || id.size() > 64)
        return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (i != hyphen && (id[i] < '0' || id[i] > '9'))
            return false;
    return true;
}

bool patchAddIds(std::vector<PatchRef> &list, const std::string &value, std::string *bad) {
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ')
            ++i;
        size_t j = value.find(' ', i);
        if (j == std::string::npos)
            j = value.size();
        if (j == i)
            break;
        PatchRef ref;
        ref.id = value.substr(i, j - i);
        i = j;
        if (!patchSplitId(ref.id, &ref.base, &ref.rev)) {
            *bad = ref.id;
            return false;
        }
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const PatchRef &r) { return r.base == ref.base; });
        if (same == list.end())
            list.push_back(ref);
        else if (ref.rev > same->rev)
            *same = ref;
    }
    return true;
}

std::string patchReadPkginfo(const std::string &file, PatchInfo &info, bool *opened, int *sysErr) {
    *opened = false;
    int unused = 0;
    int &err = sysErr != nullptr ? *sysErr : unused;
    err = 0;
    // Without waiting: a FIFO named pkginfo must not stall the tool.
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        if (fsAbsent(e))
            return "";
        err = e;
        return file + ": " + strerror(e);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return "";
    }
    *opened = true;
    std::string error;
    bool tooLong = false;
    Error failed = pkginfoRead(
        fd, st.st_size, file.c_str(),
        [&](PkginfoKey key, const char *v) {
            std::string value = v, bad;
            switch (key) {
            case PkginfoKey::PatchId:
                if (info.id.empty()) {
                    if (!patchSplitId(value, &info.base, &info.rev))
                        error = file + ": " + _("bad patch ID") + " " + value;
                    info.id = value;
                } else if (value != info.id) {
                    error =
                        file + ": " + _("Patch ID mismatches:") + " " + info.id + " vs " + value;
                }
                break;
            case PkginfoKey::Obsoletes:
                if (!patchAddIds(info.obsoletes, value, &bad))
                    error = file + ": " + _("bad patch ID") + " " + bad;
                break;
            case PkginfoKey::Requires:
                if (!patchAddIds(info.requirements, value, &bad))
                    error = file + ": " + _("bad patch ID") + " " + bad;
                break;
            case PkginfoKey::Properties:
                info.props = value;
                break;
            case PkginfoKey::Synopsis:
                info.synopsis = value;
                break;
            }
            return error.empty() ? Error{} : Error{EXIT_BAD_PATCH, error, 0};
        },
        &tooLong);
    close(fd);
    if (failed && tooLong)
        error = file + ": " + _("line too long");
    else if (failed && failed.err != 0)
        error = file + ": " + strerror(err = failed.err);
    return error;
}

std::string patchReadDir(const std::string &dir, PatchInfo &info, int *sysErr) {
    int unused = 0;
    int &err = sysErr != nullptr ? *sysErr : unused;
    err = 0;
    std::vector<std::string> names;
    try {
        // Sorted, so that a patch reads the same on every file system.
        names = fsListVisible(dir);
    } catch (const ToolFailure &e) {
        err = e.err;
        return e.what();
    }
    for (const auto &name : names) {
        bool opened = false;
        std::string error = patchReadPkginfo(dir + "/" + name + "/pkginfo", info, &opened, &err);
        if (!error.empty())
            return error;
        if (!opened)
            continue;
        // The records and the tools' output lines separate names by blanks.
        if (std::any_of(name.begin(), name.end(),
                        [](unsigned char c) { return c == ' ' || c < 0x20 || c == 0x7f; }))
            return dir + "/" + name + ": " +
                   _("a package name with a blank or a control character");
        info.packages.push_back(name);
    }
    if (info.packages.empty())
        return dir + ": " + _("does not look like a software patch");
    if (info.id.empty())
        return dir + ": " + _("no package names the patch ID");
    return "";
}

bool patchHasProp(const PatchInfo &info, const std::string &property) {
    return propsHave(info.props, property);
}

bool patchObsoletes(const PatchInfo &p, const std::string &base, int rev) {
    for (const auto &o : p.obsoletes)
        if (o.base == base && o.rev >= rev)
            return true;
    return false;
}

bool patchSatisfies(const PatchInfo &p, const PatchRef &ref) {
    return (p.base == ref.base && p.rev >= ref.rev) || patchObsoletes(p, ref.base, ref.rev);
}

std::string patchFormat(const PatchInfo &info) {
    auto join = [](const std::vector<PatchRef> &list) {
        std::string text;
        for (const auto &r : list)
            text += (text.empty() ? "" : " ") + r.id;
        return text;
    };
    return "ZOLT_PATCHID=" + info.id + "\n" + "ZOLT_REQUIRES=" + join(info.requirements) + "\n" +
           "ZOLT_OBSOLETES=" + join(info.obsoletes) + "\n" + "ZOLT_PATCH_PROPERTIES=" + info.props +
           "\n" + synopsisKey + info.synopsis + "\n";
}
