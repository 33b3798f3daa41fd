// Identities and privileges: the states are listed in auth.h.
// Each change is one checked primitive; a failure ends the process, since a
// process that believed it had dropped its privileges and had not would hand
// a tool or the management client full root.

#include "auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "util.h"

static uid_t saveduid = static_cast<uid_t>(-1);
static uid_t invokingUid;
static bool setupDone;

[[noreturn]] static void failed(const char *what) {
    fatal_perror(EXIT_FAILED, what);
}

void authRecordStart() {
    invokingUid = getuid();
    saveduid = geteuid();
    setupDone = true;
}

void authDropTemporarily() {
    if (seteuid(getuid()) != 0)
        failed("seteuid(getuid())");
}

void authDropPermanently() {
    uid_t uid = getuid();
    bool hadPrivilege = setupDone && saveduid != static_cast<uid_t>(-1) && saveduid != uid;
    uid_t privileged = saveduid;
    // setresuid, not setuid: setuid leaves the saved ID alone when the
    // effective ID is not the superuser's, so the privileges could come back.
    if (setresuid(uid, uid, uid) != 0)
        failed("setresuid(getuid())");
    saveduid = static_cast<uid_t>(-1);
    if (hadPrivilege) {
        uid_t r, e, s;
        if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid ||
            setreuid(static_cast<uid_t>(-1), privileged) == 0) {
            fprintf(stderr, _("%s: the privileges could not be given up for good\n"), "mendctl");
            fatal(EXIT_FAILED, nullptr);
        }
    }
}

void authAssumeSuperPowers() {
    if (seteuid(saveduid) < 0)
        failed("setuid(saveduid)");
}

void authAssumeSuperPowersPermanently() {
    uid_t e = geteuid();
    if (setresuid(e, e, e) < 0)
        failed("setuid(geteuid())");
}

bool authPrivilegesKept() {
    return saveduid != static_cast<uid_t>(-1);
}

bool authStartsPrivileged() {
    return setupDone && geteuid() != invokingUid;
}

void authAssumeSuperGroups() {
    uid_t e = geteuid();
    struct passwd *pw = getpwuid(e);
    gid_t gid = pw != nullptr ? pw->pw_gid : 0;
    // The process is already the superuser for good here, so these succeed.
    if (pw != nullptr ? initgroups(pw->pw_name, gid) != 0 : setgroups(0, nullptr) != 0)
        failed("initgroups");
    if (setresgid(gid, gid, gid) != 0)
        failed("setresgid");
}
