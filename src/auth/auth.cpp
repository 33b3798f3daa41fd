// Authorization and privileges: the identity states are listed in auth.h.
// Each change is one checked primitive; a failure ends the process, since a
// process that believed it had dropped its privileges and had not would hand
// a tool or the management client full root.

#include "auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <string>
#include <unistd.h>

#include "authdb.h"
#include "paths.h"
#include "util.h"

static uid_t saveduid = static_cast<uid_t>(-1);
static int authorizedSAPR;
static int authorizedSAPW;
static uid_t invokingUid;
static bool setupDone;

static const char *const authRead = "orvane.admin.mendsuite.read";
static const char *const authWrite = "orvane.admin.mendsuite.write";

[[noreturn]] static void failed(const char *what) {
    fatal_perror(EXIT_FAILED, what);
}

void authSetup() {
    invokingUid = getuid();
    saveduid = geteuid();
    setupDone = true;
    authdbLoad(paths::authorizations);
    struct passwd *pw = getpwuid(invokingUid);
    if (invokingUid == 0) {
        authorizedSAPR = authorizedSAPW = 1;
    } else if (pw == nullptr) {
        authorizedSAPR = authorizedSAPW = 0;
    } else {
        // A copy: the group lookups call getpwnam, which may reuse the storage
        // getpwuid returned.
        std::string login = pw->pw_name;
        authorizedSAPR = authdbLookup(authRead, login.c_str());
        authorizedSAPW = authdbLookup(authWrite, login.c_str());
    }
    if (authorizedSAPW != 0)
        authDropTemporarily();
    else
        authDropPermanently();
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

void authCheckSAPR() {
    if (authorizedSAPR == 0) {
        fputs(_("You are not authorized for this operation.\n"), stderr);
        fatal(EXIT_FAILED, nullptr);
    }
}

void authCheckSAPW() {
    if (authorizedSAPW == 0) {
        fputs(_("You are not authorized for this operation.\n"), stderr);
        fatal(EXIT_FAILED, nullptr);
    }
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

void fixStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int nfd = open(paths::devNull, fd == 0 ? O_RDONLY : O_WRONLY);
        if (nfd != fd)
            _exit(EXIT_FAILED); // nothing to report on: the descriptors are what is broken
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd)
            close(static_cast<int>(fd));
    }
}

static struct rlimit callerCoreLimit;
static bool coreLimited;

void limitCoreDumps() {
    if (getrlimit(RLIMIT_CORE, &callerCoreLimit) != 0)
        return;
    struct rlimit none = callerCoreLimit;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_CORE, &none) == 0)
        coreLimited = true;
}

void restoreCoreLimit() {
    if (coreLimited)
        setrlimit(RLIMIT_CORE, &callerCoreLimit);
}
