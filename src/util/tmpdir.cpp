// Temporary directories under /var/tmp, and their removal when a signal
// ends the run.

#include "util.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths.h"

namespace {

// The directories that exist now, for the signal handler: fixed storage, as
// nothing may be allocated there.
constexpr int maxLive = 4;
char live[maxLive][PATH_MAX];
volatile sig_atomic_t children = 0;      // children running now
volatile sig_atomic_t pendingSignal = 0; // a signal that waits for them
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the live directories with rm, as the invoking user whatever the
// privileges are at this moment, then ends the process by `sig` with its
// default action, so that the caller sees the signal. Only calls that are
// safe in a signal handler.
[[noreturn]] void removeAndEnd(int sig) {
    uid_t user = getuid();
    for (auto &dir : live) {
        if (dir[0] == '\0')
            continue;
        // Not fork: its handlers take locks the interrupted code may hold.
        pid_t pid = _Fork();
        if (pid == 0) {
            char rm[] = "rm", rf[] = "-rf";
            char *argv[] = {rm, rf, dir, nullptr};
            char *envp[] = {nullptr};
            if (setresuid(user, user, user) == 0)
                execve(paths::rm, argv, envp);
            _exit(EXIT_INTERNAL);
        }
        if (pid > 0)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        dir[0] = '\0';
    }
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(sig, &byDefault, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
    _exit(128 + sig);
}

// A running tool is waited for first: the signal ends the run once the
// runner has seen it end.
void onEndingSignal(int sig) {
    int saved = errno;
    pendingSignal = sig;
    if (children == 0)
        removeAndEnd(sig);
    errno = saved;
}

// Blocks the ending signals while the list of live directories changes.
struct SignalsBlocked {
    sigset_t old;
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : endingSignals)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;
};

// Installed with the first directory. A signal the caller had ignored stays
// ignored: whoever started the run asked it to survive that signal.
void installHandlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int sig : endingSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler = {};
        handler.sa_handler = onEndingSignal;
        handler.sa_flags = SA_RESTART;
        sigfillset(&handler.sa_mask);
        sigaction(sig, &handler, nullptr);
    }
}

void remember(const char *name) {
    for (auto &dir : live)
        if (dir[0] == '\0' && strlen(name) < sizeof dir) {
            strcpy(dir, name);
            return;
        }
}

void forget(const char *name) {
    SignalsBlocked blocked;
    for (auto &dir : live)
        if (strcmp(dir, name) == 0) {
            dir[0] = '\0';
            return;
        }
}

bool ownedByAnother(const char *name) {
    struct stat st;
    return lstat(name, &st) == 0 && st.st_uid != geteuid();
}

} // namespace

void signalsChildStarts() {
    children = children + 1;
}

void signalsChildEnded() {
    children = children - 1;
    if (children == 0 && pendingSignal != 0)
        removeAndEnd(pendingSignal);
}

Result<std::string> tmpdirCreate() {
    installHandlers();
    SignalsBlocked blocked;
    // mkdir fails on any name that exists, a planted link included, so a
    // directory is never shared or taken over. Only even counters are used:
    // 500 names per process, those the suite has always used.
    char name[PATH_MAX];
    bool taken = false;
    int err = 0;
    for (int counter = 0; counter < 1000; counter += 2) {
        snprintf(name, sizeof name, "%s/patchsort.%ld.%d", paths::tmpBase,
                 static_cast<long>(getpid()), counter);
        if (mkdir(name, 0755) == 0) {
            remember(name);
            return std::string(name);
        }
        err = errno;
        taken = taken || (errno == EEXIST && ownedByAnother(name));
    }
    // Another user who made the predictable names first must not stop the
    // run: an unpredictable one, with the mode the mask gives mkdir.
    snprintf(name, sizeof name, "%s/patchsort.%ld.XXXXXX", paths::tmpBase,
             static_cast<long>(getpid()));
    if (taken && mkdtemp(name) == nullptr) {
        err = errno;
    } else if (taken) {
        mode_t mask = umask(0);
        umask(mask);
        if (chmod(name, 0755 & ~mask) == 0) {
            remember(name);
            return std::string(name);
        }
        err = errno;
        rmdir(name);
    }
    return Error{EXIT_INTERNAL,
                 formatEscaped(_("%s: can't create temporary directory"), paths::tmpBase), err};
}

InstallUmask::InstallUmask() : saved_(umask(022)) {}

InstallUmask::~InstallUmask() {
    umask(saved_);
}

Result<int> mkInstallTmpdir(const char *zip, char **dir) {
    InstallUmask readable;
    Result<std::string> made = tmpdirCreate();
    if (!made)
        return made.error();
    *dir = safeStrdup(made->c_str());
    return zip != nullptr ? runl(paths::unzip, "unzip", "-q", "-o", zip, "-d", *dir, nullptr) : 0;
}

void rmrf(const char *directory) {
    if (runl(paths::rm, "rm", "-rf", directory, nullptr) != 0)
        fatal(EXIT_INTERNAL, _("%s: rm -rf failed"), directory);
    forget(directory);
}

void rmrfBeforeFatal(const char *directory) {
    if (runl(paths::rm, "rm", "-rf", directory, nullptr) == 0)
        forget(directory);
}
