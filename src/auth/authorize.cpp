// Authorizations: what the invoking user may do, looked up once at the start
// in the authorization file, and the checks the subcommands make.

#include "auth.h"

#include <cstdio>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "authdb.h"
#include "paths.h"
#include "util.h"

static int authorizedSAPR;
static int authorizedSAPW;

static const char *const authRead = "orvane.admin.mendsuite.read";
static const char *const authWrite = "orvane.admin.mendsuite.write";

void authSetup() {
    authRecordStart();
    uid_t invokingUid = getuid();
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

void authCheckSAPR() {
    if (authorizedSAPR == 0) {
        fatal(EXIT_FAILED, _("You are not authorized for this operation.\n"));
    }
}

void authCheckSAPW() {
    if (authorizedSAPW == 0) {
        fatal(EXIT_FAILED, _("You are not authorized for this operation.\n"));
    }
}
