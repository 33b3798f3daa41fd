// The identity primitives every program's runners use: the groups and the
// user ID a child takes before it execs. The privilege state of the front end
// (auth.cpp) reaches them only through the PrivilegeState it hands over, so
// that a program that records no start links none of it.

#include "auth.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "util.h"

static const PrivilegeState *state;

[[noreturn]] static void failed(const char *what) {
    fatal_perror(EXIT_FAILED, what);
}

void authUseState(const PrivilegeState *recorded) {
    state = recorded;
}

uid_t authSuperuserIdentity() {
    // A program that never recorded a start switches nothing: its children
    // get its own identity.
    return state != nullptr ? state->superuserIdentity() : geteuid();
}

bool authStartsPrivileged(uid_t uid) {
    return state != nullptr && state->startsPrivileged(uid);
}

void authLastSuperuserForked() {
    if (state != nullptr) {
        state->dropPermanently();
        return;
    }
    uid_t uid = getuid();
    if (setresuid(uid, uid, uid) != 0)
        failed("setresuid(getuid())");
}

void authBecomePermanently(uid_t uid) {
    if (setresuid(uid, uid, uid) < 0)
        failed(uid == geteuid() ? "setuid(geteuid())" : "setuid(saveduid)");
}

SuperGroups authSuperGroups(uid_t uid) {
    SuperGroups result;
    struct passwd *pw = getpwuid(uid);
    if (pw == nullptr)
        return result;
    result.gid = pw->pw_gid;
    // getgrouplist says how many there are when the room is too small; the
    // group file may grow between two calls, so try a few times.
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        result.groups.resize(static_cast<size_t>(count));
        int room = count;
        if (getgrouplist(pw->pw_name, result.gid, result.groups.data(), &count) >= 0) {
            result.groups.resize(static_cast<size_t>(count));
            return result;
        }
        if (count <= room)
            count = room * 2;
    }
    errno = EINVAL;
    failed("getgrouplist");
}

void authAssumeSuperGroups(const SuperGroups &groups) {
    // The process is already the superuser for good here, so these succeed.
    if (setgroups(groups.groups.size(), groups.groups.data()) != 0)
        failed("setgroups");
    if (setresgid(groups.gid, groups.gid, groups.gid) != 0)
        failed("setresgid");
}
