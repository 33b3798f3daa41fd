// The reconfiguration marker.

#include "marker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

bool propsHave(std::string_view props, std::string_view name) {
    size_t i = 0;
    while (i < props.size()) {
        while (i < props.size() && props[i] == ' ')
            ++i;
        size_t j = std::min(props.find(' ', i), props.size());
        if (j > i && props.substr(i, j - i) == name)
            return true;
        i = j;
    }
    return false;
}

bool propsAskForReconfiguration(std::string_view props) {
    return propsHave(props, "reconfigafter") || propsHave(props, "reconfigimmediate");
}

static Error failed(const std::string &name, int err) {
    return Error{EXIT_FAILED, escapeControls(name.c_str()) + ": " + strerror(err), err};
}

// Exclusive: neither a link nor someone's file is opened, let alone emptied.
static int makeEmpty(int dirfd, const std::string &name) {
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int err = fchown(fd, 0, 0) != 0 || fchmod(fd, 0) != 0 || fsync(fd) != 0 ? errno : 0;
    close(fd);
    return err;
}

Result<bool> markerMakeReconfigure(int dirfd, const char *name, MarkerThere there) {
    int err = makeEmpty(dirfd, name);
    if (err == 0)
        return true;
    if (err != EEXIST)
        return failed(name, err);
    if (there == MarkerThere::Keep)
        return false;
    // The directory is root's alone: the new name is ours, a stale one left
    // by a run that ended half-way too.
    std::string fresh = std::string(name) + ".new";
    unlinkat(dirfd, fresh.c_str(), 0);
    if (err = makeEmpty(dirfd, fresh); err == 0 && renameat(dirfd, fresh.c_str(), dirfd, name) == 0)
        return true;
    err = err != 0 ? err : errno;
    unlinkat(dirfd, fresh.c_str(), 0);
    return failed(name, err);
}
