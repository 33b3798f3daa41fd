// mendctl: the command-line front end of the patch-management suite.
//
// Installed set-user-ID root. Read top to bottom, this is the security story:
// the passwords leave the command line that other users read, the standard
// descriptors are made safe, core files are refused while
// privileged data may be in memory, the authorizations are looked up and the
// privileges dropped, the language of messages is chosen, then the request is
// dispatched.

#include <clocale>
#include <csignal>
#include <libintl.h>

#include "auth.h"
#include "mendctl.h"
#include "process.h"
#include "util.h"

int main(int argc, char **argv) {
    installOutOfMemoryHandler();
    // Other users read the command line in /proc for as long as it holds the
    // passwords: the first thing done.
    mendctlHidePasswords(argc, argv);
    // An ignored SIGCHLD, inherited from the caller, would make every wait
    // for a tool fail after the tool had done its work.
    signal(SIGCHLD, SIG_DFL);
    fixStandardDescriptors();
    limitCoreDumps();
    authSetup();
    // Only now, without privileges: the locale files are read with the
    // invoking user's rights. The locale variables choose the language and
    // nothing else. The C library refuses locale names with a "/" and, in a
    // set-user-ID process, LOCPATH and paths in LANGUAGE, so catalogues come
    // from the built-in directory only.
    setlocale(LC_ALL, "");
    bindtextdomain("ZOLT_PATCH_LOCALMENDCTL", LOCALEDIR);
    textdomain("ZOLT_PATCH_LOCALMENDCTL");
    return mendctlDispatch(argc, argv);
}
