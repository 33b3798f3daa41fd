// Runs a piece of code in a child process with its standard output and
// standard error captured, so that exits through `fatal`, process-wide state
// and lazily compiled tables stay out of the test process, and a test can
// compare whole outputs and the exit status. A child that takes longer than a
// minute is killed, so a stalled run fails instead of hanging.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

#include "runresult.h"

/// Runs `body` in a child. A body that returns an int exits with it; one that
/// returns nothing exits with 99, the mark of a body that was expected to end
/// the process itself.
template <typename F> RunResult inChild(F body) {
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        dup2(out, 1);
        dup2(err, 2);
        int rc = 99;
        if constexpr (std::is_void_v<decltype(body())>)
            body();
        else
            rc = body();
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readWhole(out);
    r.err = readWhole(err);
    close(out);
    close(err);
    return r;
}

/// Runs `body` in a child; a body that returns ends it with status 0.
template <typename F> RunResult isolated(F body) {
    return inChild([&]() -> int {
        body();
        fflush(nullptr);
        _exit(0);
    });
}

/// A file descriptor open for reading on a memory file holding `content`.
inline int contentFd(const std::string &content) {
    int fd = memfd_create("content", MFD_CLOEXEC);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}
