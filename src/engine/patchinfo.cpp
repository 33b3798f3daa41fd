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

// Reads pkginfo files into a PatchInfo and writes one back as text. patchReadDir lists a patch
// directory's entries and passes the same PatchInfo through patchReadPkginfo for each, so that one
// ID has to hold for all packages. Errors come back as message text, "" for success, with the
// system's error number beside it where a read failed. After an error the PatchInfo may be partly
// filled.
const std::string &patchIdOf(const Patch &info) {
    static const std::string none;
    return info.id ? *info.id : none;
}

bool patchIsPlainId(const std::string &id) {
    // The first hyphen alone is exempt from the digit test below, so a second one fails there:
    // 123456-01 passes, 123456-01-2 does not. A missing, leading or trailing hyphen is refused
    // here.
    size_t hyphen = id.find('-');
    if (hyphen == 0 || hyphen == std::string::npos || hyphen + 1 == id.size() || id.size() > 64)
        return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (i != hyphen && (id[i] < '0' || id[i] > '9'))
            return false;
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
        // Saved at once, since close may change errno.
        int e = errno;
        if (fd >= 0)
            close(fd);
        if (fsAbsent(e))
            return "";
        err = e;
        return file + ": " + strerror(e);
    }
    // A directory or FIFO can be opened too; it is passed over with opened still false, which is
    // how the caller tells it from a file that was read.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return "";
    }
    *opened = true;
    PkginfoStop stop;
    Error failed = pkginfoReadInto(&info, fd, st.st_size, file.c_str(), &info.synopsis, &stop);
    close(fd);
    // The tools word a long line and a second ID their own way.
    if (!failed)
        return "";
    // Both cases return with err still 0, which marks the patch as malformed rather than
    // unreadable.
    if (stop.tooLong)
        return file + ": " + _("line too long");
    if (stop.mismatched)
        return file + ": " + _("Patch ID mismatches:") + " " + *info.id + " vs " + *stop.mismatched;
    err = failed.err;
    return failed.message;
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
        // A plain file or a directory without pkginfo is not a package, so its name is not checked
        // either.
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
    if (!info.id)
        return dir + ": " + _("no package names the patch ID");
    return "";
}

std::string patchFormat(const PatchInfo &info) {
    auto join = [](const PatchList &list) {
        std::string text;
        for (const PatchListEntry &r : list)
            text += (text.empty() ? "" : " ") + r.id;
        return text;
    };
    // Missing properties and empty ones come out alike, as a key with nothing after the equals
    // sign.
    return "ZOLT_PATCHID=" + patchIdOf(info) + "\n" + "ZOLT_REQUIRES=" + join(info.requires_) +
           "\n" + "ZOLT_OBSOLETES=" + join(info.obsoletes) + "\n" +
           "ZOLT_PATCH_PROPERTIES=" + info.props.value_or("") + "\n" + synopsisKey + info.synopsis +
           "\n";
}
