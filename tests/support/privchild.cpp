// A test-only driver of the privilege primitives, installed set-user-ID root
// in a private root. It starts the way mendctl's main does (standard
// descriptors, core-file limit, authorizations and the first drop), then
// carries out its arguments in order, as the subcommands drive the primitives:
//
//   assume        authAssumeSuperPowers
//   drop          authDropTemporarily
//   dropforgood   authDropPermanently
//   run=PATH      start PATH (argument zero its base name, then "arg") from a
//                 child, as the runners do, and wait for it
//   runroot=PATH  the same, the child taking the superuser's identity
//
// Exits with the first nonzero exit code of a started program, else 0; a
// failed primitive ends it as it would end mendctl.

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.h"
#include "auth.h"
#include "process.h"
#include "util.h"

static int start(const char *path, RunAs as) {
    ArgList list;
    const char *slash = strrchr(path, '/');
    arglist_concat_arg(&list, slash != nullptr ? slash + 1 : path);
    arglist_concat_arg(&list, "arg");
    PreparedExec prepared = arglist_prepare(path, list, as);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        fatal_perror(EXIT_FAILED, "fork");
    if (pid == 0) {
        execPrepared(prepared);
        perror(path);
        _exit(EXIT_FAILED);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        fatal_perror(EXIT_FAILED, "waitpid");
    return waitExitCode(status);
}

int main(int argc, char **argv) {
    fixStandardDescriptors();
    limitCoreDumps();
    authSetup();
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "assume") {
            authAssumeSuperPowers();
        } else if (step == "drop") {
            authDropTemporarily();
        } else if (step == "dropforgood") {
            authDropPermanently();
        } else if (step.rfind("run=", 0) == 0 || step.rfind("runroot=", 0) == 0) {
            bool root = step[3] != '=';
            int code =
                start(step.c_str() + (root ? 8 : 4), root ? RunAs::Superuser : RunAs::Caller);
            if (result == 0)
                result = code;
        } else {
            fatal(2, "privchild: unknown step %s", step.c_str());
        }
    }
    return result;
}
