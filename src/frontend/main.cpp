// mendctl: the command-line front end of the patch-management suite.
//
// Installed set-user-ID root. Read top to bottom, this is the security story:
// the standard descriptors are made safe, core files are refused while
// privileged data may be in memory, the authorizations are looked up and the
// privileges dropped, then the request is dispatched.

#include <libintl.h>

#include "auth.h"
#include "mendctl.h"
#include "util.h"

int main(int argc, char **argv) {
    fixStandardDescriptors();
    limitCoreDumps();
    authSetup();
    installOutOfMemoryHandler();
    textdomain("ZOLT_PATCH_LOCALMENDCTL");
    return mendctlDispatch(argc, argv);
}
