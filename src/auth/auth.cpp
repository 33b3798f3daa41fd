// Identities and privileges: the states are listed in auth.h.
// Each change is one checked primitive; a failure ends the process, since a
// process that believed it had dropped its privileges and had not would hand
// a tool or the management client full root.

#include "auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "util.h"

static uid_t saveduid = static_cast<uid_t>(-1);
static uid_t invokingUid;
static bool setupDone;
static Identity identity = Identity::Started;

[[noreturn]] static void failed(const char *what) {
    fatal_perror(EXIT_FAILED, what);
}

// A switch the state does not allow: the program's own fault.
[[noreturn]] static void misplaced(const char *text) {
    fflush(stdout);
    fatal(EXIT_INTERNAL, "mendctl: %s", text);
}

Identity authIdentity() {
    return identity;
}

// What the runners ask of this state (identity.cpp), once a start is recorded.
static uid_t superuserIdentity() {
    if (saveduid == static_cast<uid_t>(-1)) {
        // What switching on would have said: seteuid(-1) is refused so.
        errno = EINVAL;
        failed("setuid(saveduid)");
    }
    return saveduid;
}

static bool startsPrivileged(uid_t uid) {
    return uid != invokingUid;
}

static const PrivilegeState recorded = {superuserIdentity, startsPrivileged, authDropPermanently};

void authRecordStart() {
    invokingUid = getuid();
    saveduid = geteuid();
    setupDone = true;
    identity = Identity::Started;
    authUseState(&recorded);
}

void authDropTemporarily() {
    if (identity != Identity::Started && identity != Identity::Assumed)
        misplaced(_("internal error: privileges switched off that were not on"));
    if (seteuid(getuid()) != 0)
        failed("seteuid(getuid())");
    identity = Identity::Dropped;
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
    identity = Identity::GoneForGood;
    if (hadPrivilege) {
        uid_t r, e, s;
        if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid ||
            setreuid(static_cast<uid_t>(-1), privileged) == 0) {
            fatal(EXIT_FAILED, _("%s: the privileges could not be given up for good\n"), "mendctl");
        }
    }
}

// The texts of the next two failures name setuid although the calls are
// seteuid and setresuid: they are the program's documented messages, which
// people and scripts match, so they stay as they are.

void authAssumeSuperPowers() {
    if (identity == Identity::Started || identity == Identity::Assumed)
        misplaced(_("internal error: privileges switched on that were already on"));
    // Gone for good: saveduid is -1 and the call fails, as it must.
    if (seteuid(saveduid) < 0)
        failed("setuid(saveduid)");
    identity = Identity::Assumed;
}

PrivilegesOn::PrivilegesOn() {
    authAssumeSuperPowers();
}

PrivilegesOn::~PrivilegesOn() {
    // Given up for good inside the block (the engine's one run): nothing to
    // switch back.
    if (identity != Identity::GoneForGood)
        authDropTemporarily();
}

PrivilegesOff::PrivilegesOff() : switched_(identity == Identity::Assumed) {
    if (switched_)
        authDropTemporarily();
}

PrivilegesOff::~PrivilegesOff() {
    if (switched_)
        authAssumeSuperPowers();
}

bool authPrivilegesKept() {
    return saveduid != static_cast<uid_t>(-1);
}
