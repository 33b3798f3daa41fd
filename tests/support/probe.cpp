// A test program linked with the library, installed set-user-ID root in a
// private root, for the parts of mendctl that no subcommand reaches on its
// own. It starts like mendctl does, then:
//
//   probe config KEY...      configInit, then "KEY=VALUE" per configGet
//   probe mktmpdir           mktmpdir; the name
//   probe rmrf DIR           rmrf

#include <cstdio>
#include <cstring>
#include <libintl.h>

#include "auth.h"
#include "process.h"
#include "config.h"
#include "mendctl.h"
#include "util.h"

int main(int argc, char **argv) {
    fixStandardDescriptors();
    authSetup();
    textdomain("ZOLT_PATCH_LOCALMENDCTL");
    if (argc >= 2 && strcmp(argv[1], "config") == 0) {
        configInit();
        for (int i = 2; i < argc; ++i)
            printf("%s=%s\n", argv[i], configGet(argv[i]));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "mktmpdir") == 0) {
        printf("%s\n", mktmpdir());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "rmrf") == 0) {
        rmrf(argv[2]);
        return 0;
    }
    fprintf(stderr, "usage: probe config KEY... | mktmpdir | rmrf DIR\n");
    return 2;
}
