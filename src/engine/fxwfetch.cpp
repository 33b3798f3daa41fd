// fxwfetch: fxwsvc's transfer child, executed after the drop to the transfer
// user so that it holds nothing of root's memory. Not for other callers.
//
//   fxwfetch LOCALE LANGUAGE NAME PARTIAL-PATH LIMIT KEEP LOW-SPEED-LIMIT
//            LOW-SPEED-TIME CA-FILE PROGRESS PARTIAL-FD REPORT-FD REQUEST-FD
//
// The URL and the proxy, which may carry credentials, come from REQUEST-FD
// (each ended by a NUL), never from the argument vector, which any user can
// read in /proc. The environment is empty.

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <libintl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolmain.h"
#include "transfer.h"
#include "util.h"

namespace {

[[noreturn]] void misused() {
    fprintf(stderr, _("%s: to be started by fxwsvc only\n"), "fxwfetch");
    _exit(repo::NextFailed);
}

long long number(const char *text, long long lo, long long hi) {
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || n < lo || n > hi)
        misused();
    return n;
}

int descriptor(const char *text) {
    return static_cast<int>(number(text, 3, 1 << 20));
}

} // namespace

int main(int argc, char **argv) {
    // Other processes of the transfer user may not look into this one (the
    // proxy's credentials). Installed unreadable by that user, it is started
    // undumpable already; this holds should the mode have been widened.
    prctl(PR_SET_DUMPABLE, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    umask(077);
    if (argc != 14)
        misused();
    // The messages in fxwsvc's language, without an environment to say it.
    setlocale(LC_ALL, argv[1]);
    if (argv[2][0] != '\0')
        setenv("LANGUAGE", argv[2], 1);
    bindtextdomain("ZOLT_PATCH_LOCALMENDCTL", LOCALEDIR);
    textdomain("ZOLT_PATCH_LOCALMENDCTL");
    repo::TransferRequest r;
    r.name = argv[3];
    r.partialPath = argv[4];
    r.limit = static_cast<uint64_t>(number(argv[5], 0, 1LL << 62));
    r.keep = number(argv[6], 0, 1) != 0;
    r.lowSpeedLimit = static_cast<long>(number(argv[7], 0, 1LL << 40));
    r.lowSpeedTime = static_cast<long>(number(argv[8], 0, 86400));
    r.cafile = argv[9];
    r.progress = number(argv[10], 0, 1) != 0;
    r.partialFd = descriptor(argv[11]);
    int reportFd = descriptor(argv[12]);
    int requestFd = descriptor(argv[13]);
    std::string request;
    char buf[4096];
    for (;;) {
        ssize_t n = read(requestFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || request.size() > (1u << 20))
            misused();
        if (n == 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    close(requestFd);
    size_t end = request.find('\0');
    if (end == std::string::npos || request.back() != '\0' ||
        request.find('\0', end + 1) != request.size() - 1)
        misused();
    r.url = request.substr(0, end);
    r.proxy = request.substr(end + 1, request.size() - end - 2);
    // Nothing but the transfer is done with them: closed at its exit.
    for (int fd : {r.partialFd, reportFd})
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            misused();
    repo::runTransfer(r, reportFd);
}
